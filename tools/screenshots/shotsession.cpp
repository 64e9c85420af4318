/*
 * Implements ShotSession. capture and captureModal bring a window or modal box on screen and pass
 * it to save, which writes the screen's pixels; captureNow writes the widget's own rendering
 * without running the event loop. Every file name goes through pathOf, so each one carries the
 * scale suffix. Every attempt ends in either m_written or m_failures.
 */
#include "tools/screenshots/shotsession.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

ShotSession::ShotSession(const QString &outputDirectory)
    : m_output(outputDirectory)
{
    // mkpath(".") creates the output folder together with any missing parents.
    m_output.mkpath(QStringLiteral("."));
    const qreal scale = qApp->devicePixelRatio();
    // The ratio is formatted in arg's default format: 2.0 gives "@2x" and 1.5 gives "@1.5x"; at
    // 1.0 the suffix stays empty.
    if (!qFuzzyCompare(scale, 1.0))
        m_scaleSuffix = QStringLiteral("@%1x").arg(scale);
}

QString ShotSession::pathOf(const QString &name) const
{
    return m_output.filePath(name + m_scaleSuffix + QStringLiteral(".png"));
}

bool ShotSession::capture(QWidget *window, const QString &name)
{
    if (!window->isVisible())
        window->show();
    if (!QTest::qWaitForWindowExposed(window)) {
        m_failures.append(name + QStringLiteral(": window never appeared"));
        return false;
    }
    return save(window, name);
}

bool ShotSession::captureModal(const QString &name, const std::function<void()> &open)
{
    bool captured = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget *box = QApplication::activeModalWidget();
        // The box must also be exposed by the windowing system, so it is not grabbed before it is
        // drawn.
        if (captured || !box || !box->isVisible() || !box->windowHandle() || !box->windowHandle()->isExposed())
            return;
        captured = save(box, name);
        // The box is dismissed even when saving failed, so open() can return either way.
        if (auto *dialog = qobject_cast<QDialog *>(box))
            dialog->reject();
        else
            box->close();
    });
    poll.start();
    open();
    // Windows open their boxes from the event loop, one at a time, rather than inside the
    // click that asked for them.
    const QDeadlineTimer deadline(5000);
    // Covers boxes that appear only after open() has returned; boxes shown through exec() inside
    // open() are saved by the poll while open() is still running.
    while (!captured && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    poll.stop();
    if (!captured)
        m_failures.append(name + QStringLiteral(": no modal box appeared"));
    return captured;
}

bool ShotSession::captureNow(QWidget *window, const QString &name)
{
    // Only the pending layout work runs, so the widgets fit their new texts and nothing
    // else moves on.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QString path = pathOf(name);
    // grab() renders the widget itself, so this works without the window being exposed.
    if (!window->grab().save(path)) {
        m_failures.append(name + QStringLiteral(": cannot write ") + path);
        return false;
    }
    m_written.append(path);
    return true;
}

bool ShotSession::save(QWidget *window, const QString &name)
{
    // repaint() paints at once, and processEvents() then lets the result reach the screen before
    // the grab.
    window->repaint();
    QCoreApplication::processEvents();

    QPixmap picture;
    // The screen's pixels are tried first; the widget's own rendering is used when there is no
    // screen or the grab comes back empty.
    if (QScreen *screen = window->screen())
        picture = screen->grabWindow(window->winId());
    if (picture.isNull())
        picture = window->grab();

    const QString path = pathOf(name);
    if (picture.isNull() || !picture.save(path)) {
        m_failures.append(name + QStringLiteral(": cannot write ") + path);
        return false;
    }
    m_written.append(path);
    return true;
}
