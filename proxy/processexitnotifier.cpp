#include "proxy/processexitnotifier.h"

#include "proxy/processstamp.h"

#include <QJsonValue>
#include <QTimer>

namespace {

// Without a notification from the system the run is looked at this often.
constexpr int kPollIntervalMs = 100;
// The system reports an exit a moment before the process's own record says so.
constexpr int kRecheckIntervalMs = 5;

} // namespace

ProcessExitNotifier::ProcessExitNotifier(qint64 pid, const QString &startStamp, QObject *parent)
    : QObject(parent)
    , m_pid(pid)
    , m_startStamp(startStamp)
    , m_recheckTimer(new QTimer(this))
{
    connect(m_recheckTimer, &QTimer::timeout, this, &ProcessExitNotifier::check);
    if (!watchPlatform()) {
        m_recheckTimer->setInterval(kPollIntervalMs);
        m_recheckTimer->start();
    }
    // The run may have ended before the watch was in place, or the pid may already
    // name another process.
    QTimer::singleShot(0, this, &ProcessExitNotifier::check);
}

ProcessExitNotifier::~ProcessExitNotifier()
{
    releasePlatform();
}

void ProcessExitNotifier::onSignalled()
{
    // The notification stays raised: from here on the record is looked at until it
    // shows the end too.
    releasePlatform();
    m_recheckTimer->start(kRecheckIntervalMs);
    check();
}

void ProcessExitNotifier::check()
{
    if (m_exited || isProcessRunAlive(QJsonValue(double(m_pid)), m_startStamp))
        return;
    m_exited = true;
    m_recheckTimer->stop();
    releasePlatform();
    emit exited();
}
