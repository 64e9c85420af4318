// Connection latency of the engine against the local trojan node, next to the floor that
// the bare core reaches doing the same work (check, run, wait for the port, one request),
// and the latency of a node switch in the running core.
//   connectbench [ROUNDS]
// Needs BRALLENVOX_BIN_DIR (the built client with its core) and BRALLENVOX_SOURCE_DIR.
#include "log/eventlog.h"
#include "proxy/coreconfig.h"
#include "proxy/enginetesting.h"
#include "proxy/proxyhelper.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"
#include "tools/benchmedian.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

// Waits until `engine` reaches `wanted` (true) or fails (false).
bool waitFor(ProxyHelper *engine, ProxyHelper::State wanted)
{
    return waitForEngineState(engine, wanted, 30000, {ProxyHelper::Failed});
}

// Milliseconds from connectToNode to Connected.
double timeConnect(ProxyHelper *engine, const Node &node)
{
    QElapsedTimer clock;
    clock.start();
    engine->connectToNode(node, false);
    if (!waitFor(engine, ProxyHelper::Connected))
        return -1;
    return clock.nsecsElapsed() / 1e6;
}

void report(const char *name, const QList<double> &values)
{
    std::printf("%-46s median %8.1f ms  (min %.1f, max %.1f, n=%d)\n", name, median(values),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()),
                int(values.size()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int rounds = argc > 1 ? QByteArray(argv[1]).toInt() : 20;
    QTemporaryDir home;
    isolateUserDirectories(home.path());
    initEventLog(home.filePath(QStringLiteral("logs")));

    LocalTestNode node;
    QString error;
    if (!node.start(&error, 2)) {
        std::fprintf(stderr, "cannot start the local node: %s\n", qPrintable(error));
        return 1;
    }
    useOnlyTestRoots(node.certificates());
    const QString core = coreBinaryPath();
    const QString ca = node.certificates().caCertificatePath();

    ProxyHelper::Options options;
    options.corePath = core;
    options.localPort = freeLocalPort();
    options.manageSystemProxy = false;
    options.probeUrls = node.probeUrls();
    options.certificatePath = ca;
    ProxyHelper engine(options);
    engine.setNodes(parseNodes(node.nodes()));
    const Node first = Node::fromJson(node.server(0).nodeObject(1));
    const Node second = Node::fromJson(node.server(1).nodeObject(2));

    // Engine: cold connections. The first one also hashes the core.
    QList<double> connects;
    double firstConnect = 0;
    for (int round = 0; round <= rounds; ++round) {
        const double elapsed = timeConnect(&engine, first);
        if (elapsed < 0) {
            std::fprintf(stderr, "connection failed\n");
            return 1;
        }
        if (round == 0)
            firstConnect = elapsed;
        else
            connects.append(elapsed);
        engine.disconnectFromNode();
        waitFor(&engine, ProxyHelper::Disconnected);
    }

    // Floor: the same configuration with the bare core, driven by a script.
    const QString floorScript = sourceDirectory() + QStringLiteral("/tools/enginebench/bare-core-floor.sh");
    const int floorPort = freeLocalPort();
    const QJsonObject config = CoreConfig::build(first, parseNodes(node.nodes()), floorPort,
                                                 QStringLiteral("127.0.0.1:%1").arg(freeLocalPort()),
                                                 QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef"),
                                                 false, ca, &error);
    const QString configPath = home.filePath(QStringLiteral("floor.json"));
    if (!CoreConfig::write(config, configPath, &error)) {
        std::fprintf(stderr, "cannot write the floor configuration\n");
        return 1;
    }
    QList<double> floors;
    for (int round = 0; round <= rounds; ++round) {
        QProcess script;
        script.start(QStringLiteral("bash"), {floorScript, core, configPath, QString::number(floorPort),
                                              node.probeUrls().first().toString(), ca});
        // The responder lives in this process: keep serving while the script runs.
        while (!script.waitForFinished(1))
            QCoreApplication::processEvents();
        if (script.exitCode() != 0) {
            std::fprintf(stderr, "floor script failed: %s\n", script.readAllStandardError().constData());
            return 1;
        }
        if (round > 0)
            floors.append(script.readAllStandardOutput().trimmed().toDouble());
    }

    // Switches in the running core, alternating between the two servers.
    QList<double> switches;
    if (timeConnect(&engine, first) < 0)
        return 1;
    for (int round = 0; round < rounds; ++round) {
        const double elapsed = timeConnect(&engine, round % 2 ? first : second);
        if (elapsed < 0) {
            std::fprintf(stderr, "switch failed\n");
            return 1;
        }
        switches.append(elapsed);
    }
    engine.disconnectFromNode();
    waitFor(&engine, ProxyHelper::Disconnected);

    if (qEnvironmentVariableIsSet("CONNECTBENCH_KEEP_LOG"))
        QFile::copy(home.filePath(QStringLiteral("logs/client.jsonl")), qEnvironmentVariable("CONNECTBENCH_KEEP_LOG"));
    std::printf("connect latency against the local trojan node, %d rounds\n", rounds);
    std::printf("%-46s %8.1f ms\n", "engine: first connection (hashes the core)", firstConnect);
    report("engine: connectToNode -> Connected", connects);
    report("floor: bare core check+run+port+curl", floors);
    std::printf("%-46s %8.2f  (target <= 1.30)\n", "ratio engine / floor", median(connects) / median(floors));
    report("engine: switch (controller + probe)", switches);
    std::printf("%-46s %8.2f  (target < 0.25)\n", "ratio switch / cold connect", median(switches) / median(connects));
    return 0;
}
