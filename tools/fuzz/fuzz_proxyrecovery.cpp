// The recovery file a crashed run left behind, read back at start-up, with its snapshot
// check. The system proxy store is a private GSettings keyfile.
#include "fuzzsupport.h"
#include "log/jsontext.h"
#include "proxy/proxyrecovery.h"
#include "proxy/systemproxy.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Before any input, each XDG directory becomes an owner-only folder in the scratch directory
    // and GSettings uses its keyfile backend, so recovery writes only there.
    const QString root = fuzzScratchDirectory();
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString path = root + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(name, QFile::encodeName(path));
    }
    qputenv("GSETTINGS_BACKEND", "keyfile");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    const QJsonObject record = parseJsonText(bytes).object();
    // Each member of the top-level object goes through the snapshot check alone; a member that is
    // not an object becomes an empty object.
    for (const QJsonValue &value : record)
        (void)isValidProxySnapshot(value.toObject());

    QDir directory(fuzzScratchDirectory() + QStringLiteral("/recovery"));
    // The directory is emptied for each input, so no file left by an earlier input is read.
    directory.removeRecursively();
    directory.mkpath(QStringLiteral("."));
    const QString path = directory.filePath(QStringLiteral("proxy-recovery.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return 0;
    file.close();

    ProxyRecovery recovery(path);
    QString error;
    (void)recovery.recoverStale(&error);
    // The result of recovery is ignored; the one outcome checked is that the reader does not own
    // the file afterwards.
    fuzzCheck(!recovery.isOwned(), "reading a recovery file never takes ownership");
    return 0;
}
