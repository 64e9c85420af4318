#pragma once

#include "proxy/proxyrecovery.h"

#include <QObject>
#include <QString>

class ProcessExitNotifier;
class QFileSystemWatcher;

// The work of the watcher process that a client starts while it owns the system proxy:
// it waits for that client (one run of a process: pid and start stamp) to end and then
// runs the same recovery a later start would run. It does nothing while the client
// lives, and ends without touching anything once the recovery file is gone or names
// another owner (the client released the proxy).
class ProxyWatcher : public QObject
{
    Q_OBJECT
public:
    // `recoveryPath` as for ProxyRecovery: empty selects the default file.
    ProxyWatcher(qint64 ownerPid, const QString &ownerStart, const QString &recoveryPath = QString(),
                 QObject *parent = nullptr);
    ~ProxyWatcher() override;

    // Begins to watch, after a first look at the file and the owner; `finished` follows
    // once the watch is over, from here already when there is nothing to wait for.
    void start();
    // Ends the watch without recovering (the client asked the watcher to go).
    void stop();

signals:
    // 0 when the watch ended or the recovery succeeded, 1 when the recovery failed.
    void finished(int exitCode);

private:
    bool recoveryFileNamesOwner() const;
    void onRecoveryFileChanged();
    void onOwnerExited();
    void finish(int exitCode);

    qint64 m_ownerPid;
    QString m_ownerStart;
    ProxyRecovery m_recovery;
    ProcessExitNotifier *m_ownerExit = nullptr;
    QFileSystemWatcher *m_fileWatcher = nullptr;
    bool m_finished = false;
};
