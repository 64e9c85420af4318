#include "proxy/proxyrecovery.h"

#include "log/eventlog.h"
#include "log/jsontext.h"
#include "log/protectpath.h"
#include "log/regularfile.h"
#include "proxy/exclusiverename.h"
#include "proxy/processstamp.h"
#include "proxy/systemproxy.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace {

std::function<void()> &staleRecordHook()
{
    static std::function<void()> hook;
    return hook;
}

// The client writes a few hundred bytes; anything near this is not its file.
constexpr qint64 kMaxRecoveryFileBytes = 64 * 1024;

bool fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

// A file that someone else already removed counts as removed.
bool removeFile(const QString &path)
{
    return QFile::remove(path) || !QFileInfo::exists(path);
}

// Too large to be the client's own file, yet a plain file: damaged content.
bool isOversizedRegularFile(const QString &path)
{
    const QFileInfo info(path);
    return isAbsentOrRegularFile(path) && info.exists() && info.size() > kMaxRecoveryFileBytes;
}

// The stores a record names: the one it changed, or for a record of an earlier version,
// which named none, every store there is, since the desktop may have changed since.
// Empty when the member is there but names no store.
QStringList recordedStores(const QJsonObject &record)
{
    const QJsonValue store = record.value(QStringLiteral("store"));
    if (store.isUndefined())
        return systemProxyStores();
    return isSystemProxyStore(store.toString()) ? QStringList{store.toString()} : QStringList();
}

const char kClaimMark[] = ".recovering-";

// Tells apart the recoveries of one process, which may meet at the same file.
int nextInstance()
{
    static int instances = 0;
    return ++instances;
}

// The run that claimed a record under `claimPath`:
// "<path>.recovering-<pid>.<instance>-<stamp>".
bool isClaimantAlive(const QString &claimPath)
{
    const QString run = claimPath.mid(claimPath.lastIndexOf(QLatin1String(kClaimMark)) + int(qstrlen(kClaimMark)));
    const int dash = run.indexOf(QLatin1Char('-'));
    bool numeric = false;
    const qint64 pid = run.left(dash).section(QLatin1Char('.'), 0, 0).toLongLong(&numeric);
    return dash > 0 && numeric && isProcessRunAlive(QJsonValue(double(pid)), run.mid(dash + 1));
}

QJsonObject appliedSnapshot(int port)
{
    return {{QStringLiteral("flags"), 3},
            {QStringLiteral("server"), QStringLiteral("127.0.0.1:%1").arg(port)},
            {QStringLiteral("bypass"), QStringLiteral("<local>")},
            {QStringLiteral("pac"), QString()}};
}

} // namespace

ProxyRecovery::ProxyRecovery(const QString &path)
    : m_path(path.isEmpty() ? dataDirectory() + QStringLiteral("/proxy-recovery.json") : path)
    , m_instance(nextInstance())
{
}

ProxyRecovery::RecordRead ProxyRecovery::readRecord(const QString &path, QJsonObject *record)
{
    QByteArray content;
    QString readError;
    const RegularFileRead read = readRegularFile(path, kMaxRecoveryFileBytes, &content, &readError);
    if (read == RegularFileRead::Missing)
        return RecordRead::Missing;
    // A link, a FIFO or a device is nothing this client wrote: it is neither followed
    // nor read, and a dangling link is not the same as no file at all.
    if (read == RegularFileRead::Refused && !isOversizedRegularFile(path))
        return RecordRead::Unreadable;
    *record = parseJsonText(content).object();
    if (read == RegularFileRead::Refused
        || !isValidProxySnapshot(record->value(QStringLiteral("original")).toObject())
        || !isValidProxySnapshot(record->value(QStringLiteral("applied")).toObject())
        || recordedStores(*record).isEmpty()) {
        // Reported once: the file moves aside, so it neither blocks every later
        // connection nor is lost before the user could look at it.
        setDamagedFileAside(path);
        return RecordRead::Damaged;
    }
    return RecordRead::Valid;
}

bool ProxyRecovery::recoverStale(QString *error)
{
    // Every client applies the same settings, so the store cannot tell whose they are:
    // a record is acted on only under a name of this run's own, where no other run acts
    // on it and from where nothing but it is removed.
    const qint64 pid = QCoreApplication::applicationPid();
    const QString claim = m_path + QLatin1String(kClaimMark) + QString::number(pid) + QLatin1Char('.')
        + QString::number(m_instance) + QLatin1Char('-') + processStartStamp(pid);
    bool claimed = false;
    if (!takeAbandonedClaim(claim, &claimed, error))
        return false;

    QJsonObject record;
    if (!claimed) {
        switch (readRecord(m_path, &record)) {
        case RecordRead::Missing:
            return true;
        case RecordRead::Unreadable:
            return fail(error, QStringLiteral("Cannot read proxy recovery file"));
        case RecordRead::Damaged:
            return fail(error, QStringLiteral("Invalid proxy recovery file"));
        case RecordRead::Valid:
            break;
        }
        // A live owner's record stays where it is: its watcher looks there.
        if (isProcessRunAlive(record.value(QStringLiteral("owner_pid")),
                              record.value(QStringLiteral("owner_start")).toString()))
            return fail(error, QStringLiteral("Another Brallenvox connection still owns the system proxy"));
        if (!renameExclusive(m_path, claim)) {
            // Another run claimed it first; how that went is for the next look to tell.
            if (!QFileInfo::exists(m_path))
                return recoverStale(error);
            return fail(error, QStringLiteral("Cannot take over proxy recovery file"));
        }
    }

    // The record as claimed, which may be a newer one than the one looked at above.
    switch (readRecord(claim, &record)) {
    case RecordRead::Missing:
        return true;
    case RecordRead::Unreadable:
        putClaimBack(claim);
        return fail(error, QStringLiteral("Cannot read proxy recovery file"));
    case RecordRead::Damaged:
        return fail(error, QStringLiteral("Invalid proxy recovery file"));
    case RecordRead::Valid:
        break;
    }
    if (isProcessRunAlive(record.value(QStringLiteral("owner_pid")),
                          record.value(QStringLiteral("owner_start")).toString())) {
        putClaimBack(claim);
        return fail(error, QStringLiteral("Another Brallenvox connection still owns the system proxy"));
    }
    if (staleRecordHook())
        staleRecordHook()();

    bool restored = false;
    if (!restoreRecord(record, &restored, error)) {
        putClaimBack(claim);
        return false;
    }
    logEvent(QStringLiteral("system_proxy_recovery"), {{QStringLiteral("restored"), restored}});
    if (!removeFile(claim))
        return false;
    // A record taken over from a run that died left the usual place to others meanwhile.
    return !claimed || recoverStale(error);
}

bool ProxyRecovery::takeAbandonedClaim(const QString &claim, bool *claimed, QString *error)
{
    const QFileInfo file(m_path);
    const QStringList claims = file.absoluteDir().entryList({file.fileName() + QLatin1String(kClaimMark) + QLatin1Char('*')},
                                                            QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : claims) {
        const QString path = file.absoluteDir().filePath(name);
        if (path == claim) {
            *claimed = true;
            return true;
        }
        if (isClaimantAlive(path))
            return fail(error, QStringLiteral("Another Brallenvox process is putting the system proxy back"));
        // The run that claimed it died part way; whatever it did, comparing the store
        // with the applied settings once more tells what is left to do.
        if (renameExclusive(path, claim)) {
            *claimed = true;
            return true;
        }
    }
    return true;
}

bool ProxyRecovery::restoreRecord(const QJsonObject &record, bool *restored, QString *error)
{
    const QJsonObject original = record.value(QStringLiteral("original")).toObject();
    const QJsonObject applied = record.value(QStringLiteral("applied")).toObject();
    // The user may have moved to another desktop since: the store that was changed is
    // the one to look at and put back. A store that cannot be read now may be that one,
    // so the record stays until it can.
    for (const QString &store : recordedStores(record)) {
        QJsonObject current;
        if (!readSystemProxy(store, &current, error))
            return false;
        // Anything but our own applied settings is a later choice of the user or another
        // program, and stays.
        if (current != applied)
            continue;
        if (!writeSystemProxy(store, original, error))
            return false;
        *restored = true;
    }
    return true;
}

void ProxyRecovery::putClaimBack(const QString &claim)
{
    // Never over a record written meanwhile; a claim left behind is taken up again by
    // the next recovery of this run, or of any run once this one has ended.
    renameExclusive(claim, m_path);
}

void ProxyRecovery::setStaleRecordHook(std::function<void()> hook)
{
    staleRecordHook() = std::move(hook);
}

void ProxyRecovery::setDamagedFileAside(const QString &path)
{
    const QString keptAs = m_path + QStringLiteral(".damaged-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'hhmmsszzz'Z'"));
    const bool moved = QFile::rename(path, keptAs);
    logEvent(QStringLiteral("system_proxy_recovery_damaged"),
             {{QStringLiteral("kept_as"), moved ? keptAs : QString()}, {QStringLiteral("moved"), moved}});
}

bool ProxyRecovery::applySystemProxy(int port, QString *error)
{
    if (m_owned) {
        // Owning the file is not enough: a release that wrote the user's settings back
        // but could not remove the file leaves ownership without the applied proxy.
        QJsonObject current;
        if (!readSystemProxy(m_store, &current, error))
            return false;
        if (current == m_applied)
            return true;
        if (!releaseSystemProxy(error))
            return false;
    }
    if (!recoverStale(error))
        return false;

    const QString store = systemProxyStore();
    // Settings that could not be put back are never replaced.
    QJsonObject original;
    if (!readRestorableSystemProxy(store, &original, error))
        return false;
    const QJsonObject applied = appliedSnapshot(port);

    const QString directory = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(directory) || !protectPath(directory))
        return fail(error, QStringLiteral("Cannot protect proxy recovery directory"));

    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(error, QStringLiteral("Cannot persist proxy recovery state"));
    const qint64 ownerPid = QCoreApplication::applicationPid();
    const QString ownerStart = processStartStamp(ownerPid);
    const QJsonObject record{{QStringLiteral("original"), original},
                             {QStringLiteral("applied"), applied},
                             {QStringLiteral("owner_pid"), static_cast<double>(ownerPid)},
                             {QStringLiteral("owner_start"), ownerStart},
                             {QStringLiteral("store"), store}};
    file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    // The temporary file is created with the umask's permissions; narrow them before the
    // rename makes it the recovery file.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || !file.commit())
        return fail(error, QStringLiteral("Cannot protect proxy recovery file"));
    if (!protectPath(m_path)) {
        // Nothing was applied yet, and a file naming this live process would refuse
        // every later attempt.
        QFile::remove(m_path);
        return fail(error, QStringLiteral("Cannot protect proxy recovery file"));
    }

    m_store = store;
    m_original = original;
    m_applied = applied;
    m_owned = true;
    // Up before the settings change, so that no moment of the change goes unguarded.
    startWatcher(ownerPid, ownerStart);

    QString writeError;
    if (!writeSystemProxy(store, applied, &writeError)) {
        releaseSystemProxy();
        return fail(error, writeError);
    }
    logEvent(QStringLiteral("system_proxy_applied"), {{QStringLiteral("port"), port}});
    return true;
}

bool ProxyRecovery::releaseSystemProxy(QString *error)
{
    if (!m_owned)
        return true;
    QJsonObject current;
    if (!readSystemProxy(m_store, &current, error))
        return false;
    const bool same = current == m_applied;
    if (same && !writeSystemProxy(m_store, m_original, error))
        return false;
    if (!removeFile(m_path))
        return fail(error, QStringLiteral("Proxy restored but recovery file could not be removed"));
    m_owned = false;
    m_watcher.stop();
    logEvent(QStringLiteral("system_proxy_restored"),
             {{QStringLiteral("restored"), same}, {QStringLiteral("external_change"), !same}});
    return true;
}

void ProxyRecovery::startWatcher(qint64 ownerPid, const QString &ownerStart)
{
    // Without a stamp of its own this process looks dead to everyone, and a watcher
    // would undo the change at once.
    if (m_watcherProgram.isEmpty() || ownerStart.isEmpty())
        return;
    QString error;
    if (!m_watcher.start(m_watcherProgram, ownerPid, ownerStart, &error))
        logEvent(QStringLiteral("proxy_watcher_failed"), {{QStringLiteral("message"), error}});
}
