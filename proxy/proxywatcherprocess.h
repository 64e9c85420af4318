#pragma once

#include <QString>
#include <QStringList>

// The watcher of this client's system proxy change, seen from the client: a child
// process that waits for the client to end and then runs the stale-state recovery, so a
// client killed while it owns the proxy does not leave the desktop without network
// until its next start. It runs in a session of its own (a Ctrl-C on the client's
// terminal does not reach it), without the terminal, without any descriptor of the
// client, and in the root directory.
class ProxyWatcherProcess
{
public:
    ProxyWatcherProcess() = default;
    // Leaves a running watcher alone: it ends by itself with the client.
    ~ProxyWatcherProcess() = default;
    ProxyWatcherProcess(const ProxyWatcherProcess &) = delete;
    ProxyWatcherProcess &operator=(const ProxyWatcherProcess &) = delete;

    // The client installed next to the running program, which has a watcher mode.
    static QString defaultProgram();
    // "--watch-system-proxy", the owner's pid and its start stamp.
    static QStringList arguments(qint64 ownerPid, const QString &ownerStart);

    // Starts `program` with `arguments(...)`; false with an English reason when it could
    // not be started. A watcher started before is stopped first.
    bool start(const QString &program, qint64 ownerPid, const QString &ownerStart, QString *error);
    // Asks the watcher to end, waits for it a short while and kills it when it does not.
    void stop();

    qint64 processId() const { return m_pid; }

private:
    // Platform part.
    static qint64 spawn(const QString &program, const QStringList &arguments, QString *error);
    // Ends and reaps the child `pid`; false when it had to be killed.
    static bool terminate(qint64 pid, int graceMs);

    qint64 m_pid = 0;
};
