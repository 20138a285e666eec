#include "shell/Unit1.h"

#include "shell/ErrorBox.h"
#include "storage/Errors.h"
#include "storage/IntegerText.h"
#include "storage/MapKeySetting.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <QtMath>

#include <algorithm>

// The window's icon is a resource of this library; a static library's
// resources must be registered by hand, from the global namespace.
static void RegisterShellResources() {
    Q_INIT_RESOURCE(mapview);
}

namespace mapview {

TForm1* Form1 = nullptr;

namespace {

constexpr int DesignClientWidth = 688;
constexpr int DesignClientHeight = 446;
constexpr int PanelWidth = 120;
constexpr int ProgressBarHeight = 17;

// How often a running drawing may repaint the progress bar.
constexpr qint64 ProgressRepaintMs = 16;

} // namespace

// ---------------------------------------------------------------- TImage

TImage::TImage(const QImage& picture, QWidget* parent) : QWidget(parent), Picture(picture) {}

void TImage::paintEvent(QPaintEvent*) {
    // Until the first drawing the area shows the window's background; after
    // it, the surface at its own size, whatever the area's size now.
    if (!Picture.isNull()) {
        QPainter painter(this);
        painter.drawImage(0, 0, Picture);
    }
}

bool TImage::IsPointerButton(Qt::MouseButton button) {
    return button == Qt::LeftButton || button == Qt::RightButton || button == Qt::MiddleButton;
}

void TImage::mousePressEvent(QMouseEvent* event) {
    if (OnMouseDown && IsPointerButton(event->button())) {
        const QPointF p = event->position();
        OnMouseDown(event->button(), event->modifiers(), qFloor(p.x()), qFloor(p.y()));
    }
}

void TImage::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint p(qFloor(event->position().x()), qFloor(event->position().y()));
    // Qt keeps the mouse for whichever button was pressed. Only the left
    // button's release belongs to the image wherever the pointer is; the
    // others count only over the image.
    if (!IsPointerButton(event->button()) ||
        (event->button() != Qt::LeftButton && !rect().contains(p))) {
        return;
    }
    if (OnMouseUp) {
        OnMouseUp(event->button(), event->modifiers(), p.x(), p.y());
    }
}

bool TImage::ReleasedOverImage(QMouseEvent* event) {
    if (event->button() != Qt::RightButton && event->button() != Qt::MiddleButton) {
        return false; // the left button's release belongs to the control it was pressed on
    }
    const QPointF local = mapFromGlobal(event->globalPosition());
    const QPoint p(qFloor(local.x()), qFloor(local.y()));
    if (!rect().contains(p)) {
        return false;
    }
    if (OnMouseUp) {
        OnMouseUp(event->button(), event->modifiers(), p.x(), p.y());
    }
    return true;
}

// ------------------------------------------------------------ TProgressBar

void TProgressBar::paintEvent(QPaintEvent* event) {
    if (minimum() != maximum()) {
        QProgressBar::paintEvent(event);
        return;
    }
    QStylePainter painter(this);
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    option.minimum = 0;
    option.maximum = 1;
    option.progress = 0;
    painter.drawControl(QStyle::CE_ProgressBar, option);
}

// ------------------------------------------------- TProgressBarIndicator

void TProgressBarIndicator::SetMin(int value) {
    Bar->setMinimum(value);
    Position = Bar->value();
}

void TProgressBarIndicator::SetMax(int value) {
    Bar->setMaximum(std::max(value, Bar->minimum()));
    Position = Bar->value();
    SinceShown.start();
}

void TProgressBarIndicator::StepBy(int delta) {
    Position = std::clamp(Position + delta, Bar->minimum(), Bar->maximum());
    if (!SinceShown.isValid() || SinceShown.elapsed() >= ProgressRepaintMs) {
        Flush();
    }
}

void TProgressBarIndicator::SetPosition(int value) {
    Position = std::clamp(value, Bar->minimum(), Bar->maximum());
    Flush();
}

void TProgressBarIndicator::Flush() {
    Bar->setValue(Position);
    SinceShown.start();
}

// ---------------------------------------------------------------- TForm1

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    RegisterShellResources();
    CreateControls();
    ProgressIndicator = TProgressBarIndicator(ProgressBar1);
    RunHandler([this] { FormCreate(this); });
}

void TForm1::CreateControls() {
    setWindowTitle("Demonstrates the vector map");
    setWindowIcon(QIcon(":/mapview.xpm"));
    // Tahoma where the system has it, else its ordinary sans-serif face.
    QFont font(QStringList{"Tahoma"});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(10);
    setFont(font);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, colours.color(QPalette::Button));
    setPalette(colours);
    setAutoFillBackground(true);

    Image1 = new TImage(SurfaceImage(), this);
    Image1->setGeometry(0, 0, 568, 429);

    Panel1 = new QFrame(this);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setLineWidth(1);
    Panel1->setGeometry(568, 0, PanelWidth, 429);

    Label1 = new QLabel("scale", Panel1);
    Label1->setGeometry(24, 16, 57, 13);

    Edit1 = new QLineEdit("20", Panel1);
    Edit1->setGeometry(24, 40, 57, 21);

    auto makeButton = [this](const char* text, int x, int y, int width) {
        auto* button = new QPushButton(text, Panel1);
        button->setGeometry(x, y, width, 25);
        button->setAutoDefault(false);
        button->setDefault(false);
        return button;
    };
    Button1 = makeButton("demo map", 24, 256, 75);
    Button2 = makeButton("enlarge", 24, 288, 75);
    Button3 = makeButton("reduce", 24, 320, 75);
    Button4 = makeButton("roams", 24, 352, 75);
    Button5 = makeButton("does not operate", 8, 80, 90);
    Button6 = makeButton("according to proportion demo", 2, 216, 120);

    ProgressBar1 = new TProgressBar(this);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setGeometry(0, 429, DesignClientWidth, ProgressBarHeight);

    for (QWidget* w : {static_cast<QWidget*>(Image1), static_cast<QWidget*>(Panel1),
                       static_cast<QWidget*>(Label1), static_cast<QWidget*>(ProgressBar1)}) {
        w->setFocusPolicy(Qt::NoFocus);
    }
    QWidget* order[] = {Edit1, Button1, Button2, Button3, Button4, Button5, Button6};
    for (int i = 0; i + 1 < 7; ++i) {
        setTabOrder(order[i], order[i + 1]);
    }
    Edit1->setFocus();

    ConnectHandlers();

    // The outer top-left corner, where the window system lets us place it.
    move(198, 183);
    resize(DesignClientWidth, DesignClientHeight);
}

// Each control's events to its handler, run as the window runs them all
// (RunHandler).
void TForm1::ConnectHandlers() {
    connect(Button1, &QPushButton::clicked, this,
            [this] { RunHandler([this] { Button1Click(Button1); }); });
    connect(Button2, &QPushButton::clicked, this,
            [this] { RunHandler([this] { Button2Click(Button2); }); });
    connect(Button3, &QPushButton::clicked, this,
            [this] { RunHandler([this] { Button3Click(Button3); }); });
    connect(Button4, &QPushButton::clicked, this,
            [this] { RunHandler([this] { Button4Click(Button4); }); });
    connect(Button5, &QPushButton::clicked, this,
            [this] { RunHandler([this] { Button5Click(Button5); }); });
    connect(Button6, &QPushButton::clicked, this,
            [this] { RunHandler([this] { Button6Click(Button6); }); });
    Edit1->installEventFilter(this);
    Image1->OnMouseDown = [this](Qt::MouseButton b, Qt::KeyboardModifiers m, int x, int y) {
        RunHandler([&] { Image1MouseDown(Image1, b, m, x, y); });
    };
    Image1->OnMouseUp = [this](Qt::MouseButton b, Qt::KeyboardModifiers m, int x, int y) {
        RunHandler([&] { Image1MouseUp(Image1, b, m, x, y); });
    };

    // Releases over the image that Qt gives to the control the press went to.
    qApp->installEventFilter(new TReleaseWatcher(this));
}

void TForm1::DockControls() {
    const int w = width();
    const int h = height();
    const int barTop = std::max(0, h - ProgressBarHeight);
    ProgressBar1->setGeometry(0, barTop, w, std::min(h, ProgressBarHeight));
    Panel1->setGeometry(std::max(0, w - PanelWidth), 0, std::min(w, PanelWidth), barTop);
    Image1->setGeometry(0, 0, std::max(0, w - PanelWidth), barTop);
}

void TForm1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    DockControls();
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The first show, before the window becomes visible: the one time the
    // catalogue is loaded and the view set up.
    if (!Shown && !event->spontaneous()) {
        Shown = true;
        DockControls();
        RunHandler([this] { FormShow(this); });
    }
}

bool TForm1::TReleaseWatcher::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease && watched != Form->Image1 &&
        watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == Form) {
        // Taken here, the release goes no further: the control it came to
        // does not pass it on to its parents, each of which would bring it
        // here again.
        return Form->Image1->ReleasedOverImage(static_cast<QMouseEvent*>(event));
    }
    return false;
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Edit1 && event->type() == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(event);
        // A held key repeats its release; only the physical release counts.
        // The release of a key whose press closed the error box is not a key
        // typed in the box.
        if (!key->isAutoRepeat() && !IsReleaseOfKeyThatClosedErrorBox(key)) {
            int code = key->key();
            RunHandler([&] { Edit1KeyUp(Edit1, code, key->modifiers()); });
        }
    }
    return QWidget::eventFilter(watched, event);
}

std::int32_t TForm1::DrawingAreaWidth() const {
    return Image1->width();
}
std::int32_t TForm1::DrawingAreaHeight() const {
    return Image1->height();
}
TProgressIndicator& TForm1::Progress() {
    return ProgressIndicator;
}

void TForm1::SurfaceChanged() {
    ProgressIndicator.Flush();
    Image1->update();
}

void TForm1::UpdateViewExtentFromImage() {
    UpdateViewExtent(Image1->width(), Image1->height());
}

// ------------------------------------------------------------ handlers

void TForm1::FormCreate(QObject*) {
    // The cipher exists whatever happens to the setting: a setting that
    // cannot be read is reported, and the map is then read with the all-zero
    // key, as if no key were set.
    Cipher = std::make_unique<TQuillEncrypt>();
    try {
        Cipher = std::make_unique<TQuillEncrypt>(ReadMasterKeySetting());
    } catch (const std::exception& error) {
        ShowException(error);
    }
}

void TForm1::FormShow(QObject*) {
    LoadMapIndex();
    OriginX = 0;
    OriginY = 0;
    Scale = StrToInt(Edit1->text().toStdString());
    UpdateViewExtentFromImage();
}

void TForm1::Button1Click(QObject*) {
    DrawMap();
    Image1->setCursor(Qt::ArrowCursor);
}

void TForm1::Button6Click(QObject*) {
    DrawMap();
}

void TForm1::Button2Click(QObject*) {
    if (!StepScaleDown()) {
        return;
    }
    Edit1->setText(QString::number(Scale));
    UpdateViewExtentFromImage();
    DrawMap();
}

void TForm1::Button3Click(QObject*) {
    StepScaleUp();
    Edit1->setText(QString::number(Scale));
    UpdateViewExtentFromImage();
    DrawMap();
}

void TForm1::Button4Click(QObject*) {
    Image1->setCursor(Qt::PointingHandCursor);
    ToolMode = ModeRoam;
}

void TForm1::Button5Click(QObject*) {
    Image1->setCursor(Qt::ArrowCursor);
    ToolMode = ModeIdle;
}

void TForm1::Edit1KeyUp(QObject*, int&, Qt::KeyboardModifiers) {
    Scale = StrToInt(Edit1->text().toStdString());
    UpdateViewExtentFromImage();
}

void TForm1::Image1MouseDown(QObject*, Qt::MouseButton, Qt::KeyboardModifiers, std::int32_t X,
                             std::int32_t Y) {
    if (ToolMode != ModeRoam) {
        return;
    }
    DragStartX = X;
    DragStartY = Y;
}

void TForm1::Image1MouseUp(QObject*, Qt::MouseButton, Qt::KeyboardModifiers, std::int32_t X,
                           std::int32_t Y) {
    if (ToolMode != ModeRoam) {
        return;
    }
    DragEndX = X;
    DragEndY = Y;
    PanByPixels(DragStartX, DragStartY, DragEndX, DragEndY);
    UpdateViewExtentFromImage();
    DrawMap();
}

} // namespace mapview
