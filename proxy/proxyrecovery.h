#pragma once

#include "proxy/proxywatcherprocess.h"

#include <QJsonObject>
#include <QString>

#include <functional>

// Owns the change of the system proxy: records in a private recovery file what the
// settings were, what they were changed to and which process did it, so that a later
// run (or the installer) can put them back after a crash.
class ProxyRecovery
{
public:
    // An empty path selects dataDirectory() + "/proxy-recovery.json". Touches nothing on disk.
    explicit ProxyRecovery(const QString &path = QString());
    ProxyRecovery(const ProxyRecovery &) = delete;
    ProxyRecovery &operator=(const ProxyRecovery &) = delete;

    // The program started as a watcher while this process owns the system proxy, so that
    // the settings come back soon after this process dies without releasing them. The
    // watcher guards the default recovery file. Empty (the default): no watcher.
    void setWatcherProgram(const QString &program) { m_watcherProgram = program; }

    // True when no stale state is left: nothing to do, or undone and the file removed. The
    // settings store the file names is the one compared and restored, whichever store this
    // session would use; a file naming none (an earlier version's) has every store that
    // still holds the applied settings restored. A file this client could not have written
    // fails once and is kept aside as "<path>.damaged-<UTC time>", so it blocks no later
    // call. The record is acted on only after it was moved to
    // "<path>.recovering-<pid>.<instance>-<stamp>" of this object; while another live run
    // holds such a name, this fails, and one left by a dead run is taken over.
    bool recoverStale(QString *error = nullptr);
    // True when this process owns the system proxy and it points at 127.0.0.1:port. While
    // owned already it only checks that the applied settings are still in place, and
    // starts over when they are not.
    bool applySystemProxy(int port, QString *error = nullptr);
    // True when this process no longer owns the system proxy; the watcher has then ended.
    bool releaseSystemProxy(QString *error = nullptr);

    // Runs once a stale record has been read and is about to be acted on, so that tests
    // can let another client step in at that moment. Empty in the program.
    static void setStaleRecordHook(std::function<void()> hook);

    QString path() const { return m_path; }
    bool isOwned() const { return m_owned; }

private:
    enum class RecordRead { Missing, Unreadable, Damaged, Valid };
    RecordRead readRecord(const QString &path, QJsonObject *record);
    bool takeAbandonedClaim(const QString &claim, bool *claimed, QString *error);
    bool restoreRecord(const QJsonObject &record, bool *restored, QString *error);
    void putClaimBack(const QString &claim);
    void setDamagedFileAside(const QString &path);
    void startWatcher(qint64 ownerPid, const QString &ownerStart);

    QString m_path;
    int m_instance;
    // The settings store this process changed; it is the one checked and released.
    QString m_store;
    QJsonObject m_original;
    QJsonObject m_applied;
    bool m_owned = false;
    QString m_watcherProgram;
    ProxyWatcherProcess m_watcher;
};
