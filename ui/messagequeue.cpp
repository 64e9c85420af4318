/*
 * Queues message boxes for one window and opens them from a zero-delay timer, one after another in
 * arrival order, so show() itself never blocks on a box.
 */
#include "ui/messagequeue.h"

#include "ui/plainmessagebox.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

MessageQueue::MessageQueue(QWidget *window)
    : QObject(window)
    , m_window(window)
{
}

void MessageQueue::show(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    m_waiting.enqueue({icon, title, text});
    // One pending timer or one running loop drains everything queued, so later calls only enqueue.
    if (m_showing || m_scheduled)
        return;
    m_scheduled = true;
    QTimer::singleShot(0, this, &MessageQueue::showWaiting);
}

void MessageQueue::showWaiting()
{
    m_scheduled = false;
    if (m_showing)
        return;
    m_showing = true;
    const QPointer<MessageQueue> self(this);
    while (!m_waiting.isEmpty()) {
        const Message message = m_waiting.dequeue();
        showPlainMessage(m_window, message.icon, message.title, message.text);
        // The window (and this queue with it) may have been deleted while the box ran.
        if (!self)
            return;
    }
    m_showing = false;
}
