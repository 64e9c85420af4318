#pragma once

#include <QMessageBox>
#include <QObject>
#include <QQueue>
#include <QString>

class QWidget;

// The message boxes of one window, shown one at a time from the event loop. A box asked
// for while another is open waits until that one is answered instead of stacking on it.
// A box is never opened inside the caller's own stack: answers of the service arrive
// inside the signal of a network client owned by the window, and a box run there would
// keep that client (and the window) on the stack while the window may be deleted under
// it. The queue is owned by the window, so boxes still waiting when the window goes away
// are dropped with it.
class MessageQueue : public QObject
{
    Q_OBJECT

public:
    explicit MessageQueue(QWidget *window);

    void show(QMessageBox::Icon icon, const QString &title, const QString &text);

    // A box is open or waiting to be opened.
    bool isBusy() const { return m_showing || !m_waiting.isEmpty(); }

private:
    struct Message
    {
        QMessageBox::Icon icon;
        QString title;
        QString text;
    };

    void showWaiting();

    QWidget *m_window;
    QQueue<Message> m_waiting;
    bool m_showing = false;
    bool m_scheduled = false;
};
