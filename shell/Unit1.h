// The main window: the map's image area, the panel with the scale box and
// the six command buttons, and the progress bar. It is the map view itself
// (TMapView holds the view's state and operations); this class adds the
// controls, the mouse tool state and the event handlers.
#pragma once

#include "view/MapView.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <cstdint>
#include <functional>

namespace mapview {

// The mouse tools on the image.
constexpr std::int32_t ModeIdle = 2000;
constexpr std::int32_t ModeRoam = 2003;

// The image area: shows the map surface unscaled from its top-left corner and
// reports presses and releases of the left, right and middle buttons in its
// own pixel coordinates.
class TImage : public QWidget {
    Q_OBJECT
public:
    using TMouseHandler = std::function<void(Qt::MouseButton, Qt::KeyboardModifiers, int x, int y)>;

    TImage(const QImage& picture, QWidget* parent);

    TMouseHandler OnMouseDown;
    TMouseHandler OnMouseUp;

    // Whether button is one the image answers to (not Back, Forward, ...).
    static bool IsPointerButton(Qt::MouseButton button);

    // A release of the right or middle button whose press went to another
    // control of the window: Qt gives the release to that control, but when
    // it happened over the image it is the image's. Returns whether it was.
    bool ReleasedOverImage(QMouseEvent* event);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    const QImage& Picture;
};

// The progress bar. An empty range (nothing to count, as after drawing an
// empty catalogue) shows as an empty, still bar, where Qt would show an
// animated busy indicator.
class TProgressBar : public QProgressBar {
    Q_OBJECT
public:
    using QProgressBar::QProgressBar;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Drives the progress bar from a drawing. The bar repaints at once when its
// value changes, so steps are passed on at most every few milliseconds to
// keep a fast drawing fast; Flush passes on the latest position.
class TProgressBarIndicator final : public TProgressIndicator {
public:
    explicit TProgressBarIndicator(QProgressBar* bar) : Bar(bar) {}
    void SetMin(int value) override;
    void SetMax(int value) override;
    void StepBy(int delta) override;
    void SetPosition(int value) override;
    void Flush();

private:
    QProgressBar* Bar;
    int Position = 0;
    QElapsedTimer SinceShown;
};

class TForm1 : public QWidget, public TMapView {
    Q_OBJECT
public:
    // Builds the window and its controls, then runs FormCreate.
    explicit TForm1(QWidget* parent = nullptr);

    // The controls, owned by the window.
    QFrame* Panel1;
    TImage* Image1;
    QLineEdit* Edit1;
    QLabel* Label1;
    QPushButton* Button1;
    QPushButton* Button2;
    QPushButton* Button3;
    QPushButton* Button4;
    TProgressBar* ProgressBar1;
    QPushButton* Button5;
    QPushButton* Button6;

    // The mouse tool and the last drag in roam mode (pixels of the image).
    std::int32_t ToolMode = 0;
    std::int32_t DragStartX = 0;
    std::int32_t DragStartY = 0;
    std::int32_t DragEndX = 0;
    std::int32_t DragEndY = 0;

    void FormCreate(QObject* Sender);
    void FormShow(QObject* Sender);
    void Button1Click(QObject* Sender);
    void Button2Click(QObject* Sender);
    void Button3Click(QObject* Sender);
    void Button4Click(QObject* Sender);
    void Button5Click(QObject* Sender);
    void Button6Click(QObject* Sender);
    void Edit1KeyUp(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift);
    void Image1MouseDown(QObject* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                         std::int32_t X, std::int32_t Y);
    void Image1MouseUp(QObject* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                       std::int32_t X, std::int32_t Y);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::int32_t DrawingAreaWidth() const override;
    std::int32_t DrawingAreaHeight() const override;
    TProgressIndicator& Progress() override;
    void SurfaceChanged() override;

private:
    void CreateControls();
    void ConnectHandlers();
    void DockControls();
    void UpdateViewExtentFromImage();

    // Sees every release of the application for ReleasedOverImage.
    class TReleaseWatcher : public QObject {
    public:
        explicit TReleaseWatcher(TForm1* form) : QObject(form), Form(form) {}
        bool eventFilter(QObject* watched, QEvent* event) override;

    private:
        TForm1* Form;
    };

    TProgressBarIndicator ProgressIndicator{nullptr};
    bool Shown = false;
};

// The one main window; set by the program entry.
extern TForm1* Form1;

} // namespace mapview
