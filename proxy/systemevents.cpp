#include "proxy/systemevents.h"

#include <QTimer>

SystemEvents::SystemEvents(QObject *parent)
    : SystemEvents(Options(), parent)
{
}

SystemEvents::SystemEvents(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_settleTimer(new QTimer(this))
{
    m_settleTimer->setSingleShot(true);
    connect(m_settleTimer, &QTimer::timeout, this, &SystemEvents::reportNetworkChange);
    openRouteSocket();
    if (m_options.useSystemBus)
        m_watchingSleep = watchSystemBus();
}

void SystemEvents::noteNetworkChange(const QStringList &reasons)
{
    // While the machine sleeps its links go down one by one; the wake-up is reported
    // instead, and whatever the network does then counts from there.
    if (reasons.isEmpty() || m_sleeping)
        return;
    for (const QString &reason : reasons) {
        if (!m_pendingReasons.contains(reason))
            m_pendingReasons.append(reason);
    }
    if (!m_settleTimer->isActive())
        m_burstStarted.start();
    // Each change pushes the report back until the burst goes quiet, but never past the
    // longest delay: a network that keeps changing is still reported.
    const qint64 left = m_options.maxDelayMs - m_burstStarted.elapsed();
    m_settleTimer->start(int(qBound<qint64>(0, left, m_options.settleMs)));
}

void SystemEvents::reportNetworkChange()
{
    const QString reason = m_pendingReasons.join(QStringLiteral("; "));
    m_pendingReasons.clear();
    if (!reason.isEmpty())
        emit networkChanged(reason);
}

void SystemEvents::onPrepareForSleep(bool sleeping)
{
    if (sleeping) {
        m_sleeping = true;
        m_settleTimer->stop();
        m_pendingReasons.clear();
        emit aboutToSleep();
        return;
    }
    m_sleeping = false;
    emit resumed();
}
