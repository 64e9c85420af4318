#include "ui/boxqueue.h"

#include "ui/plainmessagebox.h"

#include <QEvent>
#include <QWidget>

BoxQueue::BoxQueue(QWidget *window)
    : QObject(window)
    , m_window(window)
{
    window->installEventFilter(this);
}

void BoxQueue::post(std::function<void()> step)
{
    m_steps.enqueue(std::move(step));
    schedule();
}

void BoxQueue::show(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    post([this, icon, title, text] { showBox(icon, title, text); });
}

bool BoxQueue::showBox(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    // Held outside this object, which goes with the window.
    const QPointer<QWidget> window = m_window;
    showPlainMessage(window, icon, title, text);
    return !window.isNull();
}

void BoxQueue::clear()
{
    m_steps.clear();
}

bool BoxQueue::eventFilter(QObject *watched, QEvent *event)
{
    // Hidden by the program, not by the desktop (minimised): the window is closing.
    if (watched == m_window && event->type() == QEvent::Hide && !event->spontaneous())
        clear();
    return QObject::eventFilter(watched, event);
}

void BoxQueue::schedule()
{
    if (m_running || m_scheduled || m_steps.isEmpty())
        return;
    m_scheduled = true;
    // Queued to this object, so a window deleted before it runs takes the call along.
    QMetaObject::invokeMethod(this, &BoxQueue::runSteps, Qt::QueuedConnection);
}

void BoxQueue::runSteps()
{
    m_scheduled = false;
    if (m_running)
        return;
    const QPointer<BoxQueue> self(this);
    m_running = true;
    // Steps posted while one runs (from inside its box's loop) are taken here in turn.
    while (!m_steps.isEmpty()) {
        const std::function<void()> step = m_steps.dequeue();
        step();
        if (!self)
            return;
    }
    m_running = false;
}
