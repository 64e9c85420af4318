/*
 * Manages the per-run engine directories under the runtime folder. prepare() creates and protects
 * the runtime folder, makes a new QTemporaryDir named engine-XXXXXX, protects it, and writes
 * owner.json with this process's pid and start stamp. The QTemporaryDir deletes the directory and
 * its content when it is reset or destroyed. cleanupStale() reads the marker of each engine
 * directory in the folder and deletes those whose recorded process run is no longer alive.
 */
#include "proxy/enginedirectory.h"

#include "log/eventlog.h"
#include "log/protectpath.h"
#include "proxy/processstamp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace {

const QString kMarkerName = QStringLiteral("owner.json");

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

bool writeRunMarker(const QString &directory)
{
    QFile marker(directory + QLatin1Char('/') + kMarkerName);
    // Narrowed before anything is written: the file is created with the umask's access.
    if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || !marker.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    // A pid can be reused after its owner exits; the start stamp tells the owner apart from a
    // later process with the same pid.
    const qint64 pid = QCoreApplication::applicationPid();
    const QJsonObject content{{QStringLiteral("pid"), static_cast<double>(pid)},
                              {QStringLiteral("start"), processStartStamp(pid)}};
    const QByteArray text = QJsonDocument(content).toJson(QJsonDocument::Indented);
    // A marker that did not reach the disk whole would leave the directory unclaimed
    // for good, so a short write counts as a failure.
    const bool written = marker.write(text) == text.size() && marker.flush();
    marker.close();
    // close() flushes again, and an error it records still fails the marker.
    return written && marker.error() == QFileDevice::NoError;
}

bool belongsToLiveClient(const QString &directory)
{
    QFile marker(directory + QLatin1Char('/') + kMarkerName);
    // Without a readable marker with both keys, the directory is kept: its owner may not have
    // written the marker yet.
    if (!marker.open(QIODevice::ReadOnly))
        return true;
    const QJsonObject content = QJsonDocument::fromJson(marker.readAll()).object();
    if (!content.contains(QStringLiteral("pid")) || !content.contains(QStringLiteral("start")))
        return true;
    return isProcessRunAlive(content.value(QStringLiteral("pid")), content.value(QStringLiteral("start")).toString());
}

} // namespace

EngineDirectory::EngineDirectory() = default;
EngineDirectory::~EngineDirectory() = default;

QString EngineDirectory::runtimeFolder()
{
    return dataDirectory() + QStringLiteral("/runtime");
}

bool EngineDirectory::prepare(QString *error)
{
    const QString runtime = runtimeFolder();
    if (!QDir().mkpath(runtime) || !protectPath(runtime)) {
        setError(error, QStringLiteral("无法创建安全的代理配置目录。"));
        return false;
    }

    // Assigning destroys the QTemporaryDir held before, which deletes the previous engine
    // directory.
    m_directory = std::make_unique<QTemporaryDir>(runtime + QStringLiteral("/engine-XXXXXX"));
    // Auto removal ties the directory to m_directory: remove(), a new prepare() or destruction
    // deletes it.
    m_directory->setAutoRemove(true);
    if (!m_directory->isValid() || !protectPath(m_directory->path())) {
        setError(error, QStringLiteral("无法保护代理配置目录。"));
        return false;
    }

    if (!writeRunMarker(m_directory->path())) {
        setError(error, QStringLiteral("无法创建运行标记。"));
        return false;
    }
    return true;
}

QString EngineDirectory::path() const
{
    return m_directory && m_directory->isValid() ? m_directory->path() : QString();
}

void EngineDirectory::remove()
{
    m_directory.reset();
}

void EngineDirectory::cleanupStale(const QString &runtimeFolder)
{
    const QDir runtime(runtimeFolder);
    if (!runtime.exists())
        return;
    // Links are skipped: removing through one would delete whatever it points at.
    const QStringList entries = runtime.entryList({QStringLiteral("engine-*")},
                                                  QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString &entry : entries) {
        const QString directory = runtime.filePath(entry);
        // This client's own directories carry a live marker and are kept.
        if (!belongsToLiveClient(directory))
            QDir(directory).removeRecursively();
    }
}
