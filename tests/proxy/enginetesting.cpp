/*
 * Shared helpers for the engine tests. waitForEngineState runs a nested event loop until the
 * engine reaches a state. installCoreCopy and the fake-core functions work through files in the
 * core's own directory, which is where the fake core looks for its cues. readStat parses /proc
 * entries, and childProcesses, processEnded and watcherProcesses build on it. filesContaining
 * checks for leaked secrets, and exitAddressThroughProxy sends a request through the local proxy.
 */
#include "enginetesting.h"

#include "proxy/enginedirectory.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QEventLoop>
#include <QTimer>

bool waitForEngineState(ProxyHelper *engine, ProxyHelper::State wanted, int timeoutMs,
                        const QList<ProxyHelper::State> &givingUp)
{
    // When the engine is already in the wanted state, no stateChanged signal would arrive to end
    // the loop.
    if (engine->state() == wanted)
        return true;
    QEventLoop loop;
    // Whichever comes first ends the loop: the timer or a matching state. The result comes from
    // the final state, so a giving-up state and a timeout both return false.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    const auto connection = QObject::connect(engine, &ProxyHelper::stateChanged, &loop, [&](ProxyHelper::State state) {
        if (state == wanted || givingUp.contains(state))
            loop.quit();
    });
    loop.exec();
    // The lambda captures locals by reference, so the connection must not outlive this call.
    QObject::disconnect(connection);
    return engine->state() == wanted;
}

QString installCoreCopy(const QString &program, const QString &directory, const QString &version)
{
    const QString path = directory + QStringLiteral("/sing-box");
    // QFile::copy refuses to overwrite an existing file, so any earlier copy is removed first.
    QFile::remove(path);
    if (!QDir().mkpath(directory) || !QFile::copy(program, path))
        return {};
    QFile core(path);
    if (!core.open(QIODevice::ReadOnly))
        return {};
    // The hash is taken over the copy rather than the source, so the manifest describes the bytes
    // that are actually on disk.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&core);
    QFile checksums(directory + QStringLiteral("/version.json"));
    if (!checksums.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    const QJsonObject listed{{QStringLiteral("version"), version},
                             {QStringLiteral("sha256"), QString::fromLatin1(hash.result().toHex())}};
    checksums.write(QJsonDocument(listed).toJson());
    return path;
}

ProxyHelper::Options localNodeOptions(LocalTestNode &node, int localPort, bool manageSystemProxy)
{
    ProxyHelper::Options options;
    options.corePath = coreBinaryPath();
    options.localPort = localPort;
    options.manageSystemProxy = manageSystemProxy;
    options.probeUrls = node.probeUrls();
    options.certificatePath = node.certificates().caCertificatePath();
    return options;
}

QString controllerSecret(const QString &configPath)
{
    QFile config(configPath);
    if (!config.open(QIODevice::ReadOnly))
        return {};
    const QJsonObject object = QJsonDocument::fromJson(config.readAll()).object();
    // Each toObject yields an empty object when a level is missing, so any gap gives an empty
    // secret.
    return object.value(QStringLiteral("experimental"))
        .toObject()
        .value(QStringLiteral("clash_api"))
        .toObject()
        .value(QStringLiteral("secret"))
        .toString();
}

QString fakeCoreProgram()
{
    return QStringLiteral(FAKE_CORE_PATH);
}

bool writeFakeCoreCue(const QString &corePath, const QJsonObject &cue)
{
    // The fake core reads its cue from its own applicationDirPath, so the file goes next to
    // corePath.
    QFile file(QFileInfo(corePath).absolutePath() + QStringLiteral("/fake-core.json"));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(QJsonDocument(cue).toJson()) > 0;
}

bool cueFakeCoreExit(const QString &corePath)
{
    QFile file(QFileInfo(corePath).absolutePath() + QStringLiteral("/fake-core-exit"));
    // Opening for writing creates an empty file. The fake core only checks that the file exists.
    return file.open(QIODevice::WriteOnly);
}

namespace {

// Field 3 (state) and 4 (parent pid) of /proc/<pid>/stat; the command may hold spaces.
bool readStat(qint64 pid, QByteArray *state, qint64 *parent)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The command name is in parentheses and may hold spaces or ')', so the split starts after the
    // last ')'. For example, "123 (a b) S 1 ..." gives "S 1 ..." and then state "S" and parent 1.
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 2)
        return false;
    *state = fields.at(0);
    *parent = fields.at(1).toLongLong();
    return true;
}

} // namespace

QList<qint64> childProcesses(qint64 parent)
{
    QList<qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        QByteArray state;
        qint64 parentPid = 0;
        // Entries such as "self" fail the number check and are skipped. Zombie (Z) and dead (X)
        // processes are not counted as children.
        if (numeric && readStat(pid, &state, &parentPid) && parentPid == parent && state != "Z" && state != "X")
            children.append(pid);
    }
    return children;
}

bool processEnded(qint64 pid)
{
    QByteArray state;
    qint64 parent = 0;
    // A stat file that cannot be read means the process is gone.
    return !readStat(pid, &state, &parent) || state == "Z" || state == "X";
}

QList<qint64> watcherProcesses(qint64 owner)
{
    QList<qint64> watchers;
    // The arguments are separated by NUL bytes: "...\0--watch-system-proxy\0<owner>\0...".
    QByteArray wanted = QByteArray(1, '\0') + "--watch-system-proxy";
    // The NUL after the owner stops owner 12 from matching a command line for 123. Linux ends each
    // argument, the last one included, with a NUL, so the owner still matches when it comes last.
    wanted += '\0' + QByteArray::number(owner) + '\0';
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!numeric || !cmdline.open(QIODevice::ReadOnly))
            continue;
        // A zombie has an empty command line.
        if ((QByteArray(1, '\0') + cmdline.readAll()).contains(wanted) && !processEnded(pid))
            watchers.append(pid);
    }
    return watchers;
}

QStringList filesContaining(const QString &directory, const QStringList &secrets)
{
    QStringList found;
    // Hidden files are scanned too. A file is listed once for each secret it holds. Empty secrets
    // are skipped because every file would contain them.
    QDirIterator files(directory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray content = file.readAll();
        for (const QString &secret : secrets) {
            if (!secret.isEmpty() && content.contains(secret.toUtf8()))
                found.append(file.fileName());
        }
    }
    return found;
}

QStringList engineDirectories()
{
    // Returns bare entry names, not full paths.
    return QDir(EngineDirectory::runtimeFolder()).entryList({QStringLiteral("engine-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
}

const QStringList kNoisyEvents{QStringLiteral("core_output"), QStringLiteral("qt_message")};

QList<ProxyHelper::State> states(const QSignalSpy &spy)
{
    QList<ProxyHelper::State> result;
    // Assumes the spy watches stateChanged, whose first argument is the state.
    for (const QList<QVariant> &arguments : spy)
        result.append(arguments.at(0).value<ProxyHelper::State>());
    return result;
}

QString exitAddressThroughProxy(LocalTestNode &node, int localPort)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(localPort)));
    QNetworkRequest request(node.responder().url(QStringLiteral("/cdn-cgi/trace")));
    request.setTransferTimeout(10000);
    QNetworkReply *reply = manager.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(15000))
        return QStringLiteral("no answer");
    const QString body = QString::fromUtf8(reply->readAll());
    reply->deleteLater();
    // Takes the value of the first line that starts with "ip=". A reply without such a line gives
    // an empty string, whereas "no answer" means only a timeout.
    return QRegularExpression(QStringLiteral("(?:^|\n)ip=([^\n]+)")).match(body).captured(1);
}
