#include "proxy/proxyrecovery.h"

#include "log/eventlog.h"
#include "log/jsontext.h"
#include "log/protectpath.h"
#include "log/regularfile.h"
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

// The store a record names; a record of an earlier version names none and meant the
// store of the desktop. Empty when the member is there but names no store.
QString recordedStore(const QJsonObject &record)
{
    const QJsonValue store = record.value(QStringLiteral("store"));
    if (store.isUndefined())
        return systemProxyStore();
    return isSystemProxyStore(store.toString()) ? store.toString() : QString();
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
{
}

bool ProxyRecovery::recoverStale(QString *error)
{
    QByteArray content;
    QString readError;
    const RegularFileRead read = readRegularFile(m_path, kMaxRecoveryFileBytes, &content, &readError);
    if (read == RegularFileRead::Missing)
        return true;
    // A link, a FIFO or a device is nothing this client wrote: it is neither followed
    // nor read, and a dangling link is not the same as no file at all.
    if (read == RegularFileRead::Refused && !isOversizedRegularFile(m_path))
        return fail(error, QStringLiteral("Cannot read proxy recovery file"));
    const QJsonObject record = parseJsonText(content).object();

    const QJsonObject original = record.value(QStringLiteral("original")).toObject();
    const QJsonObject applied = record.value(QStringLiteral("applied")).toObject();
    const QString store = recordedStore(record);
    if (read == RegularFileRead::Refused || !isValidProxySnapshot(original) || !isValidProxySnapshot(applied)
        || store.isEmpty()) {
        // Reported once: the file moves aside, so it neither blocks every later
        // connection nor is lost before the user could look at it.
        setDamagedFileAside();
        return fail(error, QStringLiteral("Invalid proxy recovery file"));
    }
    if (isProcessRunAlive(record.value(QStringLiteral("owner_pid")),
                          record.value(QStringLiteral("owner_start")).toString()))
        return fail(error, QStringLiteral("Another Brallenvox connection still owns the system proxy"));

    // The user may have moved to another desktop since: the store that was changed is
    // the one to look at and put back.
    QJsonObject current;
    if (!readSystemProxy(store, &current, error))
        return false;
    // Anything but our own applied settings is a later choice of the user or another
    // program, and stays.
    const bool restore = current == applied;
    if (restore && !writeSystemProxy(store, original, error))
        return false;
    logEvent(QStringLiteral("system_proxy_recovery"), {{QStringLiteral("restored"), restore}});
    return removeFile(m_path);
}

void ProxyRecovery::setDamagedFileAside()
{
    const QString keptAs = m_path + QStringLiteral(".damaged-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'hhmmsszzz'Z'"));
    const bool moved = QFile::rename(m_path, keptAs);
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
