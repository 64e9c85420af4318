// Runs CYCLES connect -> switch -> disconnect cycles of the connection engine against two
// local trojan servers and reports what the process holds at the start, along the way and
// at the end: open file descriptors, resident memory, child processes (all, and cores),
// engine runtime directories and the event log's size. The system proxy is applied and
// restored in every cycle, in a private GSettings keyfile store.
//   soak [CYCLES]     (default 500)
// Needs BRALLENVOX_BIN_DIR (the built client with its core).
#include "log/eventlog.h"
#include "proxy/enginedirectory.h"
#include "proxy/enginetesting.h"
#include "proxy/proxyhelper.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

struct Figures
{
    int fileDescriptors = 0;
    qint64 residentKiB = 0;
    int children = 0;
    int cores = 0;
    int runtimeDirectories = 0;
    qint64 eventLogBytes = 0;
};

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Children of this process, and how many of them are proxy cores.
void countChildren(int *children, int *cores)
{
    const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
    *children = 0;
    *cores = 0;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs);
    for (const QString &pid : pids) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const int close = text.lastIndexOf(')');
        const QList<QByteArray> rest = text.mid(close + 2).split(' ');
        if (close < 0 || rest.size() < 2 || rest.at(1) != self)
            continue;
        ++*children;
        if (text.mid(text.indexOf('(') + 1, close - text.indexOf('(') - 1) == "sing-box")
            ++*cores;
    }
}

Figures measure(const QString &eventLogPath)
{
    Figures figures;
    figures.fileDescriptors = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
    figures.residentKiB = residentKiB();
    countChildren(&figures.children, &figures.cores);
    figures.runtimeDirectories = QDir(EngineDirectory::runtimeFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    figures.eventLogBytes = QFileInfo(eventLogPath).size();
    return figures;
}

void printHeader()
{
    std::printf("%-10s %6s %10s %9s %6s %9s %12s %9s\n", "cycle", "fds", "rss KiB", "children", "cores",
                "run dirs", "log bytes", "seconds");
}

void printRow(const QString &label, const Figures &f, double seconds)
{
    std::printf("%-10s %6d %10lld %9d %6d %9d %12lld %9.1f\n", qPrintable(label), f.fileDescriptors, f.residentKiB,
                f.children, f.cores, f.runtimeDirectories, f.eventLogBytes, seconds);
    std::fflush(stdout);
}

// Waits until `engine` reaches `wanted` (true) or anything else final.
bool waitFor(ProxyHelper *engine, ProxyHelper::State wanted)
{
    return waitForEngineState(engine, wanted, 60000, {ProxyHelper::Failed, ProxyHelper::Disconnected});
}

// Lets finished children be reaped and deleteLater() run before a measurement.
void settle()
{
    QEventLoop loop;
    QTimer::singleShot(200, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int cycles = argc > 1 ? QByteArray(argv[1]).toInt() : 500;
    if (cycles < 1) {
        std::fprintf(stderr, "usage: soak [CYCLES]\n");
        return 2;
    }
    QTemporaryDir home;
    isolateUserDirectories(home.path());
    const QString logDirectoryPath = home.filePath(QStringLiteral("logs"));
    initEventLog(logDirectoryPath);
    const QString eventLogPath = logDirectoryPath + QStringLiteral("/client.jsonl");

    LocalTestNode node;
    QString error;
    if (!node.start(&error, 2)) {
        std::fprintf(stderr, "cannot start the local node: %s\n", qPrintable(error));
        return 1;
    }
    useOnlyTestRoots(node.certificates());

    ProxyHelper::Options options;
    options.corePath = coreBinaryPath();
    options.localPort = freeLocalPort();
    options.manageSystemProxy = true;
    options.probeUrls = node.probeUrls();
    options.certificatePath = node.certificates().caCertificatePath();
    ProxyHelper engine(options);
    engine.setNodes(parseNodes(node.nodes()));
    const Node first = Node::fromJson(node.server(0).nodeObject(1));
    const Node second = Node::fromJson(node.server(1).nodeObject(2));
    QString lastError;
    QObject::connect(&engine, &ProxyHelper::errorOccurred, &engine, [&lastError](const QString &message) { lastError = message; });

    std::printf("soak: %d connect -> switch -> disconnect cycles against two local trojan servers\n", cycles);
    printHeader();
    QElapsedTimer clock;
    clock.start();
    printRow(QStringLiteral("start"), measure(eventLogPath), 0);
    const int every = qMax(1, cycles / 10);
    int failures = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        lastError.clear();
        engine.connectToNode(first, false);
        bool ok = waitFor(&engine, ProxyHelper::Connected);
        if (ok) {
            engine.connectToNode(second, false);
            ok = waitFor(&engine, ProxyHelper::Connected);
        }
        engine.disconnectFromNode();
        waitFor(&engine, ProxyHelper::Disconnected);
        if (!ok) {
            ++failures;
            std::fprintf(stderr, "cycle %d failed: %s\n", cycle, qPrintable(lastError));
            if (failures > 5)
                return 1;
        }
        if (cycle == 1 || cycle % every == 0 || cycle == cycles) {
            settle();
            printRow(cycle == cycles ? QStringLiteral("end (%1)").arg(cycle) : QString::number(cycle),
                     measure(eventLogPath), clock.elapsed() / 1000.0);
        }
    }
    std::printf("failed cycles: %d\n", failures);
    return failures ? 1 : 0;
}
