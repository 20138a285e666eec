#include "shell/ErrorBox.h"

#include "storage/Errors.h"

#include <QKeyEvent>
#include <QMessageBox>

#include <new>
#include <set>

namespace mapview {
namespace {

std::function<void(const QString&)>& Hook() {
    static std::function<void(const QString&)> hook;
    return hook;
}

std::set<int>& KeysPressedInBox() {
    static std::set<int> keys;
    return keys;
}

// The release event that ends a press which went to the box: the object,
// and its key and time, which tell it from a later event Qt may build at
// the same address.
struct TMarkedRelease {
    const QEvent* Event = nullptr;
    int Key = 0;
    quint64 Timestamp = 0;

    bool Is(const QKeyEvent* release) const {
        return release != nullptr && release == Event && release->key() == Key &&
               release->timestamp() == Timestamp;
    }
};

TMarkedRelease& ReleaseOfBoxKey() {
    static TMarkedRelease release;
    return release;
}

// After the box: the first release of each key pressed in it belongs to
// that press, wherever it arrives; a new press of the key means its release
// was lost (it went to another program).
class TLeftoverKeyWatcher : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            const auto* key = static_cast<QKeyEvent*>(event);
            // The platform's events reach the application twice: addressed to
            // the window, then to the widget with focus. The second pass of
            // the marked release keeps its mark.
            if (ReleaseOfBoxKey().Is(key)) {
                return QObject::eventFilter(watched, event);
            }
            ReleaseOfBoxKey() = {}; // marks only the event being delivered
            if (!key->isAutoRepeat() && KeysPressedInBox().erase(key->key()) > 0 &&
                event->type() == QEvent::KeyRelease) {
                ReleaseOfBoxKey() = {event, key->key(), key->timestamp()};
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// Keeps the keys pressed while the box is up and not released before it
// closed.
class TKeyWatcher : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (!key->isAutoRepeat()) {
                if (event->type() == QEvent::KeyPress) {
                    KeysPressedInBox().insert(key->key());
                } else {
                    KeysPressedInBox().erase(key->key());
                }
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

QString ErrorBoxText(const QString& message) {
    return QString::fromStdString(ErrorText(message.toStdString()));
}

void ShowErrorBox(const QString& message) {
    const QString text = ErrorBoxText(message);
    if (Hook()) {
        Hook()(text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, QString(), text, QMessageBox::Ok);
    KeysPressedInBox().clear();
    TKeyWatcher watcher;
    box.installEventFilter(&watcher);
    for (QWidget* child : box.findChildren<QWidget*>()) {
        child->installEventFilter(&watcher);
    }
    box.exec();
    static TLeftoverKeyWatcher leftovers;
    if (qApp && !KeysPressedInBox().empty()) {
        qApp->removeEventFilter(&leftovers);
        qApp->installEventFilter(&leftovers); // first, so it sees the release before the box
    }
}

void ShowException(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error)) {
        ShowErrorBox(QString::fromStdString(EOutOfMemory().what()));
        return;
    }
    // Messages hold file paths and index text, which are UTF-8 on this system.
    ShowErrorBox(QString::fromLocal8Bit(error.what()));
}

void RunHandler(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        ShowException(error);
    }
}

void SetErrorBoxHook(std::function<void(const QString& text)> hook) {
    Hook() = std::move(hook);
}

bool IsReleaseOfKeyThatClosedErrorBox(const QKeyEvent* release) {
    return ReleaseOfBoxKey().Is(release);
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ShowException(error);
    }
    return false;
}

} // namespace mapview
