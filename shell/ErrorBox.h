// The standard error box: how an error that ends an event handler reaches
// the user, and the application object that catches such errors at the
// event dispatch so the program goes on with the next event.
#pragma once

#include <QApplication>
#include <QKeyEvent>
#include <QString>

#include <exception>
#include <functional>

namespace mapview {

// The box's text for message: a full stop is appended when the message's
// last character sorts after "." ("Permission denied" gets one, "x." and
// "(5)" do not).
QString ErrorBoxText(const QString& message);

// Shows message in a modal box with the critical icon, one OK button and the
// toolkit's default title, and returns when the user closes it.
void ShowErrorBox(const QString& message);

// Shows the error box for an error that ended a handler; running out of
// memory reads "Out of memory".
void ShowException(const std::exception& error);

// Runs handler and shows any error that leaves it in the error box: the
// handler's earlier changes stay.
void RunHandler(const std::function<void()>& handler);

// For tests: while set, the box is not shown and hook receives its text
// instead, so nothing blocks. Pass an empty function to restore the box.
void SetErrorBoxHook(std::function<void(const QString& text)> hook);

// A key whose press went to the error box (Enter or Escape closing it) must
// not count as released in the control that gets the focus back, or the
// release would raise the same error again at once. True for the one
// release that ends such a press, wherever it arrives; a later release of
// the same key, or one after a new press, counts as usual.
bool IsReleaseOfKeyThatClosedErrorBox(const QKeyEvent* release);

// The application object: catches every exception that leaves an event
// handler and shows it in the error box.
class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace mapview
