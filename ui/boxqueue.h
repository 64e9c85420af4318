#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>

#include <functional>

class QWidget;

// One message box at a time for one window, each run from the event loop.
//
// A window that shows a box from inside a network answer runs a nested event loop inside
// that answer's signal. More answers arrive in that loop, and each would stack a box of its
// own; and when the window is deleted meanwhile (closed by a box on top, by the panel on a
// refused session), Qt deletes the box and the answering object under the running code.
// So a window hands everything that may show a box to post(): the steps run one after
// the other, from the event loop rather than from the signal that asked, and a step that
// comes while a box is open waits until that box and the steps before it are done.
//
// Steps die with the window (the queue is its child), and a window that is hidden or
// closed by the program drops every step still waiting: a closed window shows no more
// boxes. A step that shows a box goes through showBox() and must return at once when it
// reports the window gone.
class BoxQueue : public QObject
{
    Q_OBJECT

public:
    explicit BoxQueue(QWidget *window);

    // Runs `step` from the event loop once every step posted before it is done.
    void post(std::function<void()> step);
    // Posts a step that only shows a plain-text box.
    void show(QMessageBox::Icon icon, const QString &title, const QString &text);
    // Shows a plain-text box over the window (see showPlainMessage). False when the window
    // was deleted while the box ran: the caller, the window and this queue are gone then.
    bool showBox(QMessageBox::Icon icon, const QString &title, const QString &text);
    // Forgets every step that has not started.
    void clear();
    // True while a step runs (its box is open) or steps wait.
    bool isBusy() const { return m_running || !m_steps.isEmpty(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void schedule();
    void runSteps();

    QPointer<QWidget> m_window;
    QQueue<std::function<void()>> m_steps;
    bool m_running = false;
    bool m_scheduled = false;
};
