#include "proxy/proxywatcher.h"

#include "log/eventlog.h"
#include "log/regularfile.h"
#include "proxy/enginedirectory.h"
#include "proxy/processexitnotifier.h"
#include "proxy/processstamp.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The client's file is a few hundred bytes.
constexpr qint64 kMaxRecoveryFileBytes = 64 * 1024;

void logEnd(const QString &reason)
{
    logEvent(QStringLiteral("proxy_watcher_ended"), {{QStringLiteral("reason"), reason}});
}

} // namespace

ProxyWatcher::ProxyWatcher(qint64 ownerPid, const QString &ownerStart, const QString &recoveryPath, QObject *parent)
    : QObject(parent)
    , m_ownerPid(ownerPid)
    , m_ownerStart(ownerStart)
    , m_recovery(recoveryPath)
{
}

ProxyWatcher::~ProxyWatcher() = default;

void ProxyWatcher::start()
{
    logEvent(QStringLiteral("proxy_watcher_started"), {{QStringLiteral("owner_pid"), double(m_ownerPid)}});
    // The file is replaced by a rename and removed on release: the directory tells of both.
    m_fileWatcher = new QFileSystemWatcher(this);
    m_fileWatcher->addPath(QFileInfo(m_recovery.path()).absolutePath());
    connect(m_fileWatcher, &QFileSystemWatcher::directoryChanged, this, &ProxyWatcher::onRecoveryFileChanged);

    m_ownerExit = new ProcessExitNotifier(m_ownerPid, m_ownerStart, this);
    connect(m_ownerExit, &ProcessExitNotifier::exited, this, &ProxyWatcher::onOwnerExited);

    // What happened before the watches were in place is looked at before anything else
    // (a request to end included): the client may have released the proxy, or died.
    onRecoveryFileChanged();
    if (!m_finished && !isProcessRunAlive(QJsonValue(double(m_ownerPid)), m_ownerStart))
        onOwnerExited();
}

void ProxyWatcher::stop()
{
    if (m_finished)
        return;
    logEnd(QStringLiteral("signal"));
    finish(0);
}

bool ProxyWatcher::recoveryFileNamesOwner() const
{
    QByteArray content;
    if (readRegularFile(m_recovery.path(), kMaxRecoveryFileBytes, &content, nullptr) != RegularFileRead::Read)
        return false;
    const QJsonObject record = QJsonDocument::fromJson(content).object();
    return record.value(QStringLiteral("owner_pid")).toDouble() == double(m_ownerPid)
        && record.value(QStringLiteral("owner_start")).toString() == m_ownerStart;
}

void ProxyWatcher::onRecoveryFileChanged()
{
    if (m_finished || recoveryFileNamesOwner())
        return;
    logEnd(QStringLiteral("released"));
    finish(0);
}

void ProxyWatcher::onOwnerExited()
{
    if (m_finished)
        return;
    // A file of another client is that client's business, and a missing one means the
    // owner released the proxy before it ended.
    if (!recoveryFileNamesOwner()) {
        logEnd(QStringLiteral("released"));
        finish(0);
        return;
    }
    QString message;
    const bool success = m_recovery.recoverStale(&message);
    // The dead client's engine directory holds its core configuration.
    EngineDirectory::cleanupStale();
    logEvent(QStringLiteral("proxy_watcher_recovery"),
             {{QStringLiteral("success"), success}, {QStringLiteral("message"), message}});
    finish(success ? 0 : 1);
}

void ProxyWatcher::finish(int exitCode)
{
    m_finished = true;
    // Either may be the sender of the signal being handled.
    for (QObject *watch : {static_cast<QObject *>(m_fileWatcher), static_cast<QObject *>(m_ownerExit)}) {
        if (watch) {
            watch->disconnect(this);
            watch->deleteLater();
        }
    }
    m_fileWatcher = nullptr;
    m_ownerExit = nullptr;
    emit finished(exitCode);
}
