// The main window: layout, start-up, the error box, and every command's
// effect on the view's fields, the scale box and the drawing.
#include "shell/ErrorBox.h"
#include "shell/Unit1.h"
#include "storage/Errors.h"
#include "storage/MapKeySetting.h"
#include "tests/support/TestSupport.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <climits>

using namespace mapview;
using namespace mapview::test;

namespace {

// Shared by the map files and the settings file, which have to agree for the map to be read. Tests
// of the fallback write their map with TMasterKey{} instead.
const TMasterKey Key = {1, 2, 3, 4, 5, 6, 7, 8};

// A map of one tile at the origin with a single point at map (200, 100), and
// the key setting that reads it.
void WriteSmallMap() {
    // At the starting scale of 20 and origin 0 the point lands on pixel (200 / 20, 100 / 20) =
    // (10, 5), which the drawing tests look at. The files go to the current folder, so the test
    // has to be in its scratch folder by then.
    TTileContent tile;
    tile.Name = "t";
    tile.Cells[0][0] = {{200, 100, 0}};
    WriteMapFolder(".", {tile}, Key);
    WriteSettingsFile(".", Key);
}

// Every entry below root, with its size, time of change and content.
QMap<QString, QByteArray> Snapshot(const QString& root) {
    // Sorted by path, so two snapshots compare equal whatever order the folder is walked in. An
    // added, removed or renamed entry shows as a differing key.
    QMap<QString, QByteArray> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // The time of change betrays a file rewritten with the same bytes, which size and hash
        // alone would miss.
        QByteArray state = QByteArray::number(info.size()) + " " +
                           QByteArray::number(info.lastModified().toMSecsSinceEpoch());
        QFile file(path);
        // Folders, and files that cannot be opened, are recorded by size and time alone.
        if (info.isFile() && file.open(QIODevice::ReadOnly)) {
            state +=
                " " + QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
        }
        entries[path] = state;
    }
    return entries;
}

// A message handler is a plain function and can capture nothing, so it needs a list with static
// lifetime. The list outlives a test, and whoever uses it must clear it first.
QStringList& Logged() {
    static QStringList messages;
    return messages;
}

// Stores the message and does not pass it on, so nothing logged is printed while this handler is
// installed.
void KeepMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    Logged() << message;
}

} // namespace

// Drives a real main window with simulated keys and mouse events, then checks its fields, widgets
// and drawn pixels. QtTest calls init and cleanup around each test and each data row, giving it a
// new scratch folder and an empty list of boxes. A test usually writes its map first, then calls
// Start, because the map is read while the window is being shown. Error texts normally go to Boxes
// through a hook; tests of the real message box remove the hook and close the box from a timer.
// Files injects open errors and counts existence checks, which tells a repeated drawing from none.
class TestForm1 : public QObject {
    Q_OBJECT

    QStringList Boxes; // texts of the error boxes shown, in order
    std::unique_ptr<TScratchFolder> Folder;
    std::unique_ptr<TForm1> Form;
    // The window keeps a pointer to this object. Members are destroyed in reverse order, so this
    // one goes before Form, and cleanup must have destroyed the window by then.
    TFaultyFileSystem Files;

    // Builds and shows the window in the scratch folder as the program
    // does; FormShow has run when this returns.
    void Start() {
        // Files is set before show, so whatever showing the window sets off already goes through
        // it. Form is assigned before show as well, which lets an error hook look at the window
        // during start-up.
        Form = std::make_unique<TForm1>();
        Form->Files = &Files;
        Form->show();
    }

    // The surface is null until the first drawing and stays set afterwards. This can therefore
    // prove a first drawing but not a second one; tests compare Files.ExistsCalls for that.
    bool Drawn() const { return !Form->SurfaceImage().isNull(); }

private slots:
    void init() {
        // One test object serves all tests, so faults, counts and texts left by the previous test
        // or row must be cleared here.
        Boxes.clear();
        Files.Faults.clear();
        Files.ExistsCalls = 0;
        // With a hook in place no modal box opens, so a click that fails returns at once instead
        // of waiting for somebody to press OK.
        SetErrorBoxHook([this](const QString& text) { Boxes << text; });
        Folder = std::make_unique<TScratchFolder>();
    }

    void cleanup() {
        // Runs after a failed test too. The window goes first, while its folder and the hook still
        // exist.
        Form.reset();
        Folder.reset();
        SetErrorBoxHook(nullptr);
    }

    void windowLayout() {
        WriteSmallMap();
        Start();
        QCOMPARE(Form->windowTitle(), QString("Demonstrates the vector map"));
        // The controls below fill this size exactly: 568 + 120 = 688 across, and 429 + 17 = 446
        // down.
        QCOMPARE(Form->size(), QSize(688, 446));
        QVERIFY(Form->windowFlags() & Qt::WindowMinMaxButtonsHint);
        QVERIFY(!Form->windowIcon().isNull());
        QCOMPARE(Form->font().pixelSize(), 10);
        struct TExpected {
            QWidget* Control;
            QRect Geometry;
            QString Text;
        };
        // Positions are relative to the parent. Button1 at x = 24 sits on the panel at 568, so it
        // appears at x = 592 in the window.
        const TExpected controls[] = {
            {Form->Image1, {0, 0, 568, 429}, {}},
            {Form->Panel1, {568, 0, 120, 429}, {}},
            {Form->Label1, {24, 16, 57, 13}, "scale"},
            {Form->Edit1, {24, 40, 57, 21}, "20"},
            {Form->Button1, {24, 256, 75, 25}, "demo map"},
            {Form->Button2, {24, 288, 75, 25}, "enlarge"},
            {Form->Button3, {24, 320, 75, 25}, "reduce"},
            {Form->Button4, {24, 352, 75, 25}, "roams"},
            {Form->Button5, {8, 80, 90, 25}, "does not operate"},
            {Form->Button6, {2, 216, 120, 25}, "according to proportion demo"},
            {Form->ProgressBar1, {0, 429, 688, 17}, {}},
        };
        for (const TExpected& c : controls) {
            QCOMPARE(c.Control->geometry(), c.Geometry);
            // The cast is null for anything but a push button, so captions and parents are
            // compared for the six buttons, and the label's text is checked after the loop.
            if (auto* button = qobject_cast<QPushButton*>(c.Control)) {
                QCOMPARE(button->text(), c.Text);
                // A default button would be clicked by Enter in some windows;
                // enterAndEscapeClickNothing tests the effect.
                QVERIFY(!button->isDefault() && !button->autoDefault());
                QCOMPARE(button->parentWidget(), static_cast<QWidget*>(Form->Panel1));
            }
        }
        QCOMPARE(Form->Label1->text(), QString("scale"));
        QCOMPARE(Form->Panel1->frameShadow(), QFrame::Raised);
        QCOMPARE(Form->Panel1->lineWidth(), 1);
        QCOMPARE(Form->ProgressBar1->minimum(), 0);
        QCOMPARE(Form->ProgressBar1->maximum(), 100);
        QCOMPARE(Form->ProgressBar1->value(), 0);
    }

    void tabOrderStartsInScaleBox() {
        WriteSmallMap();
        Start();
        // No widget has the focus as long as the window is inactive, so the test has to wait for
        // activation before it asks.
        QApplication::setActiveWindow(Form.get());
        QVERIFY(QTest::qWaitForWindowActive(Form.get()));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Form->Edit1));
        // Seven Tabs go once through the six buttons and back to the scale box, which proves that
        // the order is closed and has no further stop.
        QWidget* expected[] = {Form->Button1, Form->Button2, Form->Button3, Form->Button4,
                               Form->Button5, Form->Button6, Form->Edit1};
        for (QWidget* next : expected) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
    }

    void enterAndEscapeClickNothing() {
        WriteSmallMap();
        Start();
        // The box still holds 20, so reading it on the key release changes nothing and raises no
        // error.
        QTest::keyClick(Form->Edit1, Qt::Key_Return);
        QTest::keyClick(Form->Edit1, Qt::Key_Escape);
        QVERIFY(!Drawn());
        QVERIFY(Form->isVisible());
    }

    void startUpState() {
        WriteSmallMap();
        Start();
        QVERIFY(Boxes.isEmpty());
        QCOMPARE(Form->Scale, 20);
        QCOMPARE(Form->OriginX, 0);
        QCOMPARE(Form->OriginY, 0);
        // The right edge is origin plus image width times scale: 0 + 568 * 20 = 11360. The bottom
        // edge is 429 * 20 = 8580.
        QCOMPARE(Form->ViewRight, 568 * 20);
        QCOMPARE(Form->ViewBottom, 429 * 20);
        QCOMPARE(Form->Tiles.size(), std::size_t{1});
        QCOMPARE(Form->Tiles[0].Cells[0][0], std::uint8_t(1)); // grid read with the key setting
        QCOMPARE(Form->ToolMode, 0);
        QVERIFY(!Drawn()); // nothing is drawn at start
        QCOMPARE(Form->ProgressBar1->value(), 0);
    }

    void startWithoutIndexShowsErrorFirst_data() {
        QTest::addColumn<bool>("withFolder");
        QTest::addColumn<QString>("box");
        // The two rows differ in how far the path exists: the folder is missing in the first, and
        // just the file map/whole inside it in the second.
        QTest::newRow("no map folder") << false << "Invalid filename.";
        QTest::newRow("no index file") << true << "File not found.";
    }

    void startWithoutIndexShowsErrorFirst() {
        QFETCH(bool, withFolder);
        QFETCH(QString, box);
        if (withFolder) {
            QDir().mkpath("map");
        }
        // Starts as true, so the check below can pass only if the hook ran and saw the window
        // still hidden.
        bool visibleAtBox = true;
        // Replaces the hook from init but still fills Boxes. It runs inside Start, before the
        // window is on screen.
        SetErrorBoxHook([&](const QString& text) {
            Boxes << text;
            // The window is on screen once its native window is shown.
            visibleAtBox = Form->windowHandle() && Form->windowHandle()->isVisible();
        });
        Start();
        QCOMPARE(Boxes, QStringList{box});
        QVERIFY(!visibleAtBox);
        QVERIFY(Form->windowHandle()->isVisible());
        // The failed read cuts start-up short before the scale and the view edges are set, while
        // the scale box keeps its initial 20.
        QCOMPARE(Form->Scale, 0);
        QCOMPARE(Form->ViewRight, 0);
        QCOMPARE(Form->Edit1->text(), QString("20"));

        // From scale 0: "enlarge" does nothing, "reduce" goes to 1.
        QTest::mouseClick(Form->Button2, Qt::LeftButton);
        // Enlarging takes one off the scale and needs a positive result; 0 - 1 = -1 is refused.
        // Reducing has no such limit, so 0 + 1 = 1 goes through.
        QCOMPARE(Form->Scale, 0);
        QVERIFY(!Drawn());
        QTest::mouseClick(Form->Button3, Qt::LeftButton);
        QCOMPARE(Form->Scale, 1);
        QCOMPARE(Form->Edit1->text(), QString("1"));
    }

    void badCoordinateKeepsEarlierTiles() {
        QDir().mkpath("map");
        // The second line breaks at its second field, after the tile was added and its X of 3
        // stored. The half-read tile therefore stays in the list beside the complete first one.
        WriteFileText("map/whole", "1,2,a\n3,x,b\n");
        Start();
        QCOMPARE(Boxes, QStringList{"'x' is not a valid integer value."});
        QCOMPARE(Form->Tiles.size(), std::size_t{2});
        QCOMPARE(Form->Tiles[1].X, 3);
        QCOMPARE(Form->Scale, 0);
    }

    void malformedKeySettingFallsBackToZeroKey() {
        TTileContent tile;
        tile.Name = "t";
        tile.Cells[3][4] = {{1, 1, 0}};
        WriteMapFolder(".", {tile}, TMasterKey{});
        WriteFileText("mapview.ini", "[map]\nMasterKey=secret-value\n");
        Start();
        QCOMPARE(Boxes.size(), 1);
        QVERIFY(Boxes[0].contains("MasterKey") && Boxes[0].contains("mapview.ini"));
        // The box may name the setting and its file but must not repeat the value, since a
        // mistyped key is still close to a secret.
        QVERIFY(!Boxes[0].contains("secret-value"));
        QCOMPARE(Form->Tiles[0].Cells[3][4], std::uint8_t(1)); // read with the zero key
    }

    void errorBoxText_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("text");
        // A full stop is added when the last character sorts after the full stop itself (code 46).
        // The bracket (41) and the quote (34) sort before it and stay bare, while the slash (47)
        // and the digits (from 48) get one.
        QTest::newRow("letter") << "File not found"
                                << "File not found.";
        QTest::newRow("full stop") << "Done."
                                   << "Done.";
        QTest::newRow("closing bracket sorts before") << "error (5)"
                                                      << "error (5)";
        QTest::newRow("quote sorts before") << "name \"a\""
                                            << "name \"a\"";
        QTest::newRow("slash sorts after") << "path/"
                                           << "path/.";
        QTest::newRow("digit sorts after") << "I/O error 5"
                                           << "I/O error 5.";
        // An empty message has no last character to judge and must come back empty.
        QTest::newRow("empty") << ""
                               << "";
    }

    void errorBoxText() {
        QFETCH(QString, message);
        QFETCH(QString, text);
        QCOMPARE(ErrorBoxText(message), text);
    }

    void errorBoxIsCriticalWithOneOkButton() {
        SetErrorBoxHook(nullptr);
        QMessageBox* seen = nullptr;
        QString title;
        // Queued before the box opens, because ShowErrorBox returns only once the box is closed.
        // The box's own event loop then runs this function, which accepts the box and so lets the
        // test go on.
        QTimer::singleShot(0, [&] {
            seen = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (seen) {
                QCOMPARE(seen->icon(), QMessageBox::Critical);
                QCOMPARE(seen->standardButtons(), QMessageBox::Ok);
                QCOMPARE(seen->text(), QString("Permission denied."));
                seen->accept();
            }
        });
        ShowErrorBox("Permission denied");
        // Just compared with null, never followed: the box may no longer exist at this point.
        QVERIFY(seen);
    }

    void exceptionLeavingAnEventIsShown_data() {
        QTest::addColumn<bool>("outOfMemory");
        QTest::addColumn<QString>("text");
        QTest::newRow("an input/output error") << false << "I/O error 5.";
        QTest::newRow("memory ran out") << true << "Out of memory.";
    }

    void exceptionLeavingAnEventIsShown() {
        QFETCH(bool, outOfMemory);
        QFETCH(QString, text);
        // Throws from event itself, the place where an exception would otherwise travel out
        // through Qt's event delivery. The flag chooses between the program's own error type and
        // the standard library's.
        struct TThrower : QObject {
            bool OutOfMemory = false;
            bool event(QEvent*) override {
                if (OutOfMemory) {
                    throw std::bad_alloc();
                }
                throw EInOutError("I/O error 5", 5);
            }
        } thrower;
        thrower.OutOfMemory = outOfMemory;
        QEvent event(QEvent::User);
        // Delivery goes through the application object, so this route depends on main creating a
        // TApplication.
        QCoreApplication::sendEvent(&thrower, &event);
        // Calls event directly, past the application, so here RunHandler is what has to catch the
        // exception.
        RunHandler([&] { thrower.event(&event); });
        // One box for each of the two routes, with the same text.
        QCOMPARE(Boxes, (QStringList{text, text}));
    }

    // A settings file that is refused is reported, and the window goes on
    // with the zero key: the cipher exists whatever the setting.
    void refusedSettingsFileStillGivesACipher_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("folder") << "folder";
        QTest::newRow("larger than 64 KB") << "large";
    }

    void refusedSettingsFileStillGivesACipher() {
        QFETCH(QString, kind);
        TTileContent tile;
        tile.Name = "t";
        tile.Cells[0][0] = {{200, 100, 0}};
        WriteMapFolder(".", {tile}, TMasterKey{});
        if (kind == "folder") {
            QVERIFY(QDir().mkdir("mapview.ini"));
        } else {
            // 70 * 1024 = 71680 bytes, above the limit of 65536.
            WriteFileText("mapview.ini", std::string(70 * 1024, ';'));
        }
        Start();
        QCOMPARE(Boxes.size(), 1);
        QVERIFY2(Boxes[0].startsWith("Settings file \"") && Boxes[0].contains("mapview.ini"),
                 qPrintable(Boxes[0]));
        QVERIFY(Form->Cipher != nullptr);
        // The pixel proves more than the pointer check above: the cipher made after the refusal
        // really reads the point file, and the point lands on (10, 5).
        QTest::mouseClick(Form->Button1, Qt::LeftButton);
        QCOMPARE(Form->SurfaceImage().pixel(10, 5), qRgb(0, 0, 0));
    }

    // Drawing an empty catalogue leaves a 0..0 range, which Qt would show
    // as an animated busy indicator; the bar stays empty and still.
    void emptyCatalogueLeavesTheBarEmptyAndStill() {
        QDir().mkdir("map");
        // The index exists but lists no tiles, so start-up succeeds and the count of tiles, which
        // becomes the bar's maximum, is 0.
        WriteFileText("map/whole", "");
        Start();
        QTest::mouseClick(Form->Button1, Qt::LeftButton);
        QCOMPARE(Form->ProgressBar1->maximum(), 0);
        QCOMPARE(Form->ProgressBar1->value(), 0);
        // A reference bar with the same parent and size, so both are painted in the same style.
        // Its 0..1 range at value 0 is an ordinary empty bar.
        QProgressBar empty(Form.get());
        empty.setGeometry(Form->ProgressBar1->geometry());
        empty.setTextVisible(false);
        empty.setRange(0, 1);
        empty.setValue(0);
        const QImage expected = empty.grab().toImage();
        QCOMPARE(Form->ProgressBar1->grab().toImage(), expected);
        // Long enough for a busy indicator to move on, so an animated bar would differ in the
        // second picture even if the first happened to match.
        QTest::qWait(120);
        QCOMPARE(Form->ProgressBar1->grab().toImage(), expected);
    }

    void drawButtonsDrawTheMap() {
        WriteSmallMap();
        Start();
        // Set to the hand beforehand, so the arrow found afterwards must come from the button and
        // not from the initial state.
        Form->Image1->setCursor(Qt::PointingHandCursor);
        QTest::mouseClick(Form->Button1, Qt::LeftButton);
        QVERIFY(Drawn());
        QCOMPARE(Form->SurfaceImage().pixel(10, 5), qRgb(0, 0, 0));
        QCOMPARE(Form->Image1->cursor().shape(), Qt::ArrowCursor);
        // The maximum is the number of tiles, one here, and the bar stands at 0 once the drawing
        // has succeeded.
        QCOMPARE(Form->ProgressBar1->maximum(), 1);
        QCOMPARE(Form->ProgressBar1->value(), 0);

        Form->Image1->setCursor(Qt::PointingHandCursor);
        // Drawing the one-tile map makes one existence check, also when it was drawn before, so
        // the count goes up by one for each drawing.
        const int before = Files.ExistsCalls;
        QTest::mouseClick(Form->Button6, Qt::LeftButton);
        QCOMPARE(Files.ExistsCalls, before + 1); // drew again
        QCOMPARE(Form->Image1->cursor().shape(), Qt::PointingHandCursor);
    }

    void scaleSteps_data() {
        // A pointer to a member, because the rows are built before any window exists; the test
        // applies it to its own Form.
        QTest::addColumn<QPushButton * TForm1::*>("button");
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("newScale");
        QTest::addColumn<bool>("redraws");
        // Scale counts map units per pixel, so enlarging lowers it. The step is taken when scale -
        // 1 is positive: 2 gives 1 and draws, while 1 would give 0 and changes nothing.
        QTest::newRow("enlarge 20") << &TForm1::Button2 << 20 << 19 << true;
        QTest::newRow("enlarge 2") << &TForm1::Button2 << 2 << 1 << true;
        QTest::newRow("enlarge 1") << &TForm1::Button2 << 1 << 1 << false;
        QTest::newRow("enlarge 0") << &TForm1::Button2 << 0 << 0 << false;
        QTest::newRow("enlarge -5") << &TForm1::Button2 << -5 << -5 << false;
        // One above the smallest int: taking one off gives INT_MIN without wrapping, which is
        // negative and refused. The next row starts one lower and wraps.
        QTest::newRow("enlarge -2147483647")
            << &TForm1::Button2 << INT_MIN + 1 << INT_MIN + 1 << false;
        // Scale - 1 wraps round to the largest scale, which is positive.
        QTest::newRow("enlarge most negative wraps")
            << &TForm1::Button2 << INT_MIN << INT_MAX << true;
        QTest::newRow("reduce 20") << &TForm1::Button3 << 20 << 21 << true;
        // Reducing draws whatever comes out, even at scale 0 or after the wrap in the next row.
        QTest::newRow("reduce -1") << &TForm1::Button3 << -1 << 0 << true;
        QTest::newRow("reduce wraps") << &TForm1::Button3 << INT_MAX << INT_MIN << true;
    }

    void scaleSteps() {
        QFETCH(QPushButton * TForm1::*, button);
        QFETCH(int, scale);
        QFETCH(int, newScale);
        QFETCH(bool, redraws);
        WriteSmallMap();
        Start();
        Form->Scale = scale;
        Form->OriginX = 500;
        // Setting the text sends no key release, so this non-number is not read. It stays in place
        // if the button refuses the step and is overwritten if it does not.
        Form->Edit1->setText("box");
        QTest::mouseClick(Form.get()->*button, Qt::LeftButton);
        QCOMPARE(Form->Scale, newScale);
        QCOMPARE(Drawn(), redraws);
        QCOMPARE(Form->Edit1->text(), redraws ? QString::number(newScale) : QString("box"));
        if (redraws) {
            // Worked out in unsigned 32-bit arithmetic, which wraps by definition, then turned
            // back to signed. Scale 19 gives 10792 + 500 = 11292; INT_MAX gives -568 + 500 = -68;
            // INT_MIN gives 0 + 500 = 500.
            QCOMPARE(Form->ViewRight, int(qint32(quint32(568) * quint32(newScale) + 500u)));
        }
    }

    void typedScale() {
        WriteSmallMap();
        Start();
        Form->Edit1->setFocus();
        // The cursor has to stand at the end, so that Backspace turns 20 into 2 and then into
        // nothing.
        Form->Edit1->end(false);
        QTest::keyClick(Form->Edit1, Qt::Key_Backspace);
        QCOMPARE(Form->Scale, 2);
        QCOMPARE(Form->ViewRight, 568 * 2);
        QTest::keyClick(Form->Edit1, Qt::Key_Backspace);
        QCOMPARE(Boxes, QStringList{"'' is not a valid integer value."});
        // A text that cannot be read leaves the last good scale standing, so the 2 typed next
        // brings no change.
        QCOMPARE(Form->Scale, 2);
        QTest::keyClicks(Form->Edit1, "2");
        QCOMPARE(Form->Scale, 2);
        QTest::keyClicks(Form->Edit1, "5");
        QCOMPARE(Form->Scale, 25);
        QCOMPARE(Form->ViewRight, 568 * 25);
        QVERIFY(!Drawn()); // typing never draws
        QCOMPARE(Boxes.size(), 1);

        // Trailing blanks are not trimmed: the text is refused, stays in the box as typed, and 25
        // remains in force.
        QTest::keyClicks(Form->Edit1, " ");
        QCOMPARE(Boxes.last(), QString("'25 ' is not a valid integer value."));
        QCOMPARE(Form->Edit1->text(), QString("25 "));
        QCOMPARE(Form->Scale, 25);
    }

    void everyPhysicalKeyReleaseReadsTheBox() {
        WriteSmallMap();
        Start();
        // Changing the text by code sends no key release, so the 7 takes effect only with the
        // arrow key below.
        Form->Edit1->setText("7");
        // The view edge follows the image's width at the time of reading: 100 * 7 = 700, not 568 *
        // 7.
        Form->Image1->resize(100, 50);
        QTest::keyClick(Form->Edit1, Qt::Key_Left); // an arrow key changes no text
        QCOMPARE(Form->Scale, 7);
        QCOMPARE(Form->ViewRight, 700);
        QTest::keyClick(Form->Edit1, Qt::Key_Shift);
        QCOMPARE(Form->Scale, 7);

        // The releases a held key repeats do not count.
        Form->Edit1->setText("x");
        // The last argument marks the release as an automatic repeat, which must not read the
        // invalid x and raise a box.
        QKeyEvent repeated(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, "a", true);
        QCoreApplication::sendEvent(Form->Edit1, &repeated);
        QVERIFY(Boxes.isEmpty());
        QTest::keyRelease(Form->Edit1, Qt::Key_A);
        QCOMPARE(Boxes.size(), 1);
    }

    // Keys go the way the platform delivers them: to the window, which
    // hands them to the focused widget.
    void keyThatClosedTheErrorBoxDoesNotReopenIt_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Escape") << int(Qt::Key_Escape);
        QTest::newRow("Enter") << int(Qt::Key_Return);
    }
    void keyThatClosedTheErrorBoxDoesNotReopenIt() {
        QFETCH(int, key);
        WriteSmallMap();
        Start();
        SetErrorBoxHook(nullptr);
        Form->Edit1->setFocus();
        QVERIFY(QTest::qWaitForWindowActive(Form.get()));
        int boxes = 0;
        // Each box that appears is closed by the key, the way a user would.
        QTimer closer;
        // The timer keeps firing inside the box's own event loop while the test waits in keyClick.
        // It sends a press without a release, so the box closes with the key still held down.
        connect(&closer, &QTimer::timeout, [&] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                ++boxes;
                QTest::keyPress(box->windowHandle(), Qt::Key(key));
            }
        });
        closer.start(10);
        Form->Edit1->setText("x");
        // The release of the arrow key reads the invalid x and opens the first box. This call
        // returns once the timer has closed it.
        QTest::keyClick(Form->windowHandle(), Qt::Key_Left);
        QCOMPARE(boxes, 1);
        // The key that closed the box is released in the scale box.
        QTest::keyRelease(Form->windowHandle(), Qt::Key(key));
        // Five periods of the timer, so a box that opens late is counted as well.
        QTest::qWait(50);
        QCOMPARE(boxes, 1);
        // A later press of it typed in the scale box counts again.
        QTest::keyClick(Form->windowHandle(), Qt::Key(key));
        QCOMPARE(boxes, 2);
    }

    // A box raised by a button and closed with Escape: that Escape's release
    // never reaches the scale box, so a later Escape typed there counts.
    void keyThatClosedABoxFromAButtonCountsLaterInTheScaleBox() {
        WriteSmallMap();
        Start();
        SetErrorBoxHook(nullptr);
        int boxes = 0;
        QTimer closer;
        connect(&closer, &QTimer::timeout, [&] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                ++boxes;
                // Sent to the box as a press alone. Its release never arrives anywhere, so a note
                // to skip the next Escape release must not linger.
                QTest::keyPress(box, Qt::Key_Escape);
            }
        });
        closer.start(10);
        // The points have not been loaded yet, so the click below has to open this file, fails,
        // and raises the first box.
        Files.Faults[PointFilePath("t")].OpenError = EACCES;
        QTest::mouseClick(Form->Button1, Qt::LeftButton);
        QCOMPARE(boxes, 1);
        Form->Edit1->setText("x");
        QTest::keyClick(Form->Edit1, Qt::Key_Escape);
        QCOMPARE(boxes, 2);
    }

    // Only the left, right and middle buttons pan; Back and Forward do not.
    void otherMouseButtonsDoNotPan_data() {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::newRow("back") << Qt::BackButton;
        QTest::newRow("forward") << Qt::ForwardButton;
    }

    void otherMouseButtonsDoNotPan() {
        QFETCH(Qt::MouseButton, button);
        WriteSmallMap();
        Start();
        // Roam mode has to be on, or the mouse would be ignored for a different reason and the
        // test would prove nothing.
        QTest::mouseClick(Form->Button4, Qt::LeftButton);
        QTest::mousePress(Form->Image1, button, {}, QPoint(100, 100));
        QTest::mouseRelease(Form->Image1, button, {}, QPoint(150, 120));
        QCOMPARE(Form->OriginX, 0);
        // The press must not even be stored as a drag start. Had this drag panned, the origin
        // would be (100 - 150) * 20 = -1000.
        QCOMPARE(Form->DragStartX, 0);
        QVERIFY(!Drawn());
    }

    // Qt gives a release to the control that got the press; a right or
    // middle release over the image belongs to the image all the same. The
    // left button's belongs to the control it was pressed on.
    void releaseOverTheImageAfterAPressOnThePanel_data() {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<bool>("pans");
        QTest::newRow("right") << Qt::RightButton << true;
        QTest::newRow("middle") << Qt::MiddleButton << true;
        QTest::newRow("left") << Qt::LeftButton << false;
    }

    void releaseOverTheImageAfterAPressOnThePanel() {
        QFETCH(Qt::MouseButton, button);
        QFETCH(bool, pans);
        WriteSmallMap();
        Start();
        QTest::mouseClick(Form->Button4, Qt::LeftButton);
        // A click that does not move stores the drag start (100, 100) and leaves the origin at 0.
        // The releases below are measured from it, because their own press falls on the panel.
        QTest::mousePress(Form->Image1, Qt::RightButton, {}, QPoint(100, 100));
        QTest::mouseRelease(Form->Image1, Qt::RightButton, {}, QPoint(100, 100));
        QTest::mousePress(Form->Panel1, button, {}, QPoint(30, 200));
        // 100 pixels left of the panel: image pixel (468, 200).
        QTest::mouseRelease(Form->Panel1, button, {}, QPoint(-100, 200));
        QCOMPARE(Form->OriginX, pans ? (100 - 468) * 20 : 0);
        QCOMPARE(Form->OriginY, pans ? (100 - 200) * 20 : 0);
        // Over the panel itself it is the panel's.
        Form->OriginX = 0;
        QTest::mousePress(Form->Panel1, button, {}, QPoint(30, 200));
        QTest::mouseRelease(Form->Panel1, button, {}, QPoint(40, 200));
        QCOMPARE(Form->OriginX, 0);
    }

    void roamDragPans() {
        WriteSmallMap();
        Start();
        QTest::mouseClick(Form->Button4, Qt::LeftButton);
        QCOMPARE(Form->ToolMode, ModeRoam);
        QCOMPARE(Form->Image1->cursor().shape(), Qt::PointingHandCursor);
        QTest::mousePress(Form->Image1, Qt::LeftButton, {}, QPoint(100, 100));
        QTest::mouseRelease(Form->Image1, Qt::LeftButton, {}, QPoint(150, 120));
        // The origin moves by start minus end, times the scale: (100 - 150) * 20 = -1000 and (100
        // - 120) * 20 = -400. The map thus follows the mouse.
        QCOMPARE(Form->OriginX, -1000);
        QCOMPARE(Form->OriginY, -400);
        QCOMPARE(Form->ViewRight, -1000 + 568 * 20);
        // The point at map (200, 100) now stands 50 pixels right, 20 down.
        QCOMPARE(Form->SurfaceImage().pixel(60, 25), qRgb(0, 0, 0));
        QCOMPARE(Form->DragEndX, 150);

        // A click without movement redraws in place.
        const int before = Files.ExistsCalls;
        QTest::mouseClick(Form->Image1, Qt::LeftButton, {}, QPoint(10, 10));
        QCOMPARE(Form->OriginX, -1000);
        QCOMPARE(Files.ExistsCalls, before + 1);
    }

    void dragReleaseOutsideTheImage_data() {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<bool>("pans");
        QTest::newRow("left") << Qt::LeftButton << true;
        QTest::newRow("right") << Qt::RightButton << false;
        QTest::newRow("middle") << Qt::MiddleButton << false;
    }

    void dragReleaseOutsideTheImage() {
        QFETCH(Qt::MouseButton, button);
        QFETCH(bool, pans);
        WriteSmallMap();
        Start();
        QTest::mouseClick(Form->Button4, Qt::LeftButton);
        QTest::mousePress(Form->Image1, button, {}, QPoint(100, 100));
        // The left button keeps its drag beyond the edge, giving (100 + 30) * 20 = 2600. A right
        // or middle release belongs to whatever lies under the mouse, so outside the image it does
        // nothing.
        QTest::mouseRelease(Form->Image1, button, {}, QPoint(-30, 100)); // left of the image
        QCOMPARE(Form->OriginX, pans ? 130 * 20 : 0);
        QCOMPARE(Drawn(), pans);
        // Over the image every button pans, from the press stored before.
        Form->OriginX = 0;
        // No new press comes first: the start of 100 is still stored, so the origin becomes (100 -
        // 90) * 20 = 200.
        QTest::mouseRelease(Form->Image1, button, {}, QPoint(90, 100));
        QCOMPARE(Form->OriginX, 10 * 20);
    }

    void mouseDoesNothingOutsideRoamMode() {
        WriteSmallMap();
        Start();
        QTest::mousePress(Form->Image1, Qt::LeftButton, {}, QPoint(100, 100));
        QTest::mouseRelease(Form->Image1, Qt::LeftButton, {}, QPoint(150, 120));
        QCOMPARE(Form->OriginX, 0);
        QCOMPARE(Form->DragStartX, 0);
        QVERIFY(!Drawn());

        // The second half enters roam mode and leaves it again, to show that Button5 really
        // switches panning and the cursor back.
        QTest::mouseClick(Form->Button4, Qt::LeftButton);
        QTest::mouseClick(Form->Button5, Qt::LeftButton);
        QCOMPARE(Form->ToolMode, ModeIdle);
        QCOMPARE(Form->Image1->cursor().shape(), Qt::ArrowCursor);
        QTest::mousePress(Form->Image1, Qt::LeftButton, {}, QPoint(100, 100));
        QTest::mouseRelease(Form->Image1, Qt::LeftButton, {}, QPoint(150, 120));
        QCOMPARE(Form->OriginX, 0);
        QVERIFY(!Drawn());
    }

    void demoMapInRoamModeKeepsRoaming() {
        WriteSmallMap();
        Start();
        QTest::mouseClick(Form->Button4, Qt::LeftButton);
        QTest::mouseClick(Form->Button1, Qt::LeftButton);
        // Drawing resets the cursor but not the mode, so the arrow is no sign that panning has
        // stopped. The drag below still moves the origin by (10 - 0) * 20 = 200.
        QCOMPARE(Form->Image1->cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(Form->ToolMode, ModeRoam);
        QTest::mousePress(Form->Image1, Qt::LeftButton, {}, QPoint(10, 10));
        QTest::mouseRelease(Form->Image1, Qt::LeftButton, {}, QPoint(0, 10));
        QCOMPARE(Form->OriginX, 200);
    }

    void failedDrawingShowsErrorAndKeepsProgress() {
        TTileContent a, b;
        a.Name = "a";
        a.Cells[0][0] = {{20, 20, 0}};
        b.Name = "b";
        b.Cells[0][0] = {{40, 40, 0}};
        WriteMapFolder(".", {a, b}, Key);
        WriteSettingsFile(".", Key);
        Start();
        // Set after start-up and for the second tile only, so tile a is drawn before the failure.
        Files.Faults[PointFilePath("b")].OpenError = EACCES;
        QTest::mouseClick(Form->Button3, Qt::LeftButton);
        QCOMPARE(Boxes.size(), 1);
        QVERIFY(Boxes[0].endsWith(QString::fromStdString(PointFilePath("b")) +
                                  "\". Permission denied."));
        QCOMPARE(Form->Scale, 21); // the step before the drawing stays
        QCOMPARE(Form->Edit1->text(), QString("21"));
        // The bar stops at 1 of 2, where the drawing broke off, and is not put back to 0.
        QCOMPARE(Form->ProgressBar1->value(), 1);
    }

    void nothingWrittenAndKeyNeverShown() {
        WriteSmallMap();
        QDir().mkpath("map/sub");
        const QMap<QString, QByteArray> before = Snapshot(".");
        Logged().clear();
        // No check stands between here and the line that restores the handler: a failed one would
        // return at once and leave KeepMessage installed for later tests.
        const QtMessageHandler previous = qInstallMessageHandler(KeepMessage);

        Start();
        QTest::mouseClick(Form->Button1, Qt::LeftButton);
        QTest::mouseClick(Form->Button2, Qt::LeftButton);
        QTest::mouseClick(Form->Button3, Qt::LeftButton);
        QTest::mouseClick(Form->Button6, Qt::LeftButton);
        QTest::keyClicks(Form->Edit1, "x"); // an error box
        QTest::mouseClick(Form->Button4, Qt::LeftButton);
        QTest::mousePress(Form->Image1, Qt::LeftButton, {}, QPoint(30, 30));
        QTest::mouseRelease(Form->Image1, Qt::LeftButton, {}, QPoint(-40, 90));
        QTest::mouseClick(Form->Button5, Qt::LeftButton);
        Files.Faults[PointFilePath("t")].OpenError = EACCES;
        // The earlier drawings loaded these points, so they are dropped to force the next drawing
        // to open the file and meet the fault.
        Form->Tiles[0].Points.reset();
        QTest::mouseClick(Form->Button1, Qt::LeftButton); // another error box
        // The window is destroyed before the second snapshot, so anything written on closing would
        // be found too.
        Form.reset();

        qInstallMessageHandler(previous);
        QCOMPARE(Snapshot("."), before);
        // One box from the x typed after the number and one from the refused point file. The exact
        // count shows that both error texts were really there to be searched.
        QCOMPARE(Boxes.size(), 2);
        const QString keyText = QString::fromStdString(MasterKeyText(Key));
        // Searches the error boxes and the logged messages together, ignoring case so that the key
        // is found in capitals as well.
        for (const QString& text : Boxes + Logged()) {
            QVERIFY2(!text.contains(keyText, Qt::CaseInsensitive), qPrintable(text));
        }
    }

    void resizingMovesOnlyTheImageEdge() {
        WriteSmallMap();
        Start();
        // 100 pixels wider: the image takes them all, the panel moves right at its old width, and
        // the bar spans the new 788.
        Form->resize(788, 446);
        QCOMPARE(Form->Image1->geometry(), QRect(0, 0, 668, 429));
        QCOMPARE(Form->Panel1->geometry(), QRect(668, 0, 120, 429));
        QCOMPARE(Form->ProgressBar1->geometry(), QRect(0, 429, 788, 17));
        QCOMPARE(Form->Button1->geometry(), QRect(24, 256, 75, 25));
        QCOMPARE(Form->ViewRight, 568 * 20); // until a command recomputes it
        QTest::mouseClick(Form->Button1, Qt::LeftButton);
        // The button draws on a surface of the new width but leaves the view edge as it was. It
        // takes a key release in the scale box to bring it to 668 * 20 = 13360.
        QCOMPARE(Form->ViewRight, 568 * 20);
        QCOMPARE(Form->SurfaceImage().width(), 668);
        QTest::keyClick(Form->Edit1, Qt::Key_Right);
        QCOMPARE(Form->ViewRight, 668 * 20);
    }
};

int main(int argc, char** argv) {
    // Built by hand instead of by QTEST_MAIN, because exceptionLeavingAnEventIsShown depends on
    // this application class. It has to exist before any widget and outlive the tests.
    TApplication application(argc, argv);
    TestForm1 test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_form1.moc"
