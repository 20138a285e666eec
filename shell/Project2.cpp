// The program entry of mapview: the application, the main window and the
// event loop. The program takes no arguments of its own.
#include "ErrorBox.h"
#include "MapKeySetting.h"
#include "Unit1.h"

int main(int argc, char** argv) {
    mapview::KeepKeyOutOfCoreDumps();
    mapview::TApplication application(argc, argv);
    application.setWindowIcon(QIcon(":/mapview.xpm"));
    mapview::Form1 = new mapview::TForm1;
    mapview::Form1->show();
    application.exec();
    delete mapview::Form1;
    mapview::Form1 = nullptr;
    return 0;
}
