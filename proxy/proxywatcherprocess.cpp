/*
 * Gives the client a handle on its watcher child: it builds the command line, spawns the child
 * through the platform part and stops it. The child's pid is kept in m_pid, with 0 meaning no
 * child.
 */
#include "proxy/proxywatcherprocess.h"

#include "log/eventlog.h"

#include <QCoreApplication>
#include <QJsonObject>

namespace {

// A watcher only logs a line and exits when asked to end.
constexpr int kStopGraceMs = 2000;

} // namespace

QString ProxyWatcherProcess::defaultProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/brallenvox");
}

QStringList ProxyWatcherProcess::arguments(qint64 ownerPid, const QString &ownerStart)
{
    return {QStringLiteral("--watch-system-proxy"), QString::number(ownerPid), ownerStart};
}

bool ProxyWatcherProcess::start(const QString &program, qint64 ownerPid, const QString &ownerStart, QString *error)
{
    stop();
    m_pid = spawn(program, arguments(ownerPid, ownerStart), error);
    return m_pid > 0;
}

void ProxyWatcherProcess::stop()
{
    if (m_pid <= 0)
        return;
    const qint64 pid = m_pid;
    // Cleared before terminating, so a later stop or start never signals a pid that terminate has
    // already reaped.
    m_pid = 0;
    if (!terminate(pid, kStopGraceMs))
        logEvent(QStringLiteral("proxy_watcher_killed"), {{QStringLiteral("watcher_pid"), double(pid)}});
}
