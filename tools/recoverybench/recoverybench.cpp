// Recovery of a live connection against local trojan nodes and the real core:
//   (a) the node's server killed under load: time until traffic flows again
//   (b) the core stopped with SIGSTOP: the same, and stopped processes left behind
//   (c) a check on request with a healthy node: time to the verdict, restarts
//   (d) idle watching: probe requests per minute
//   (e) every node's server killed under load: time until the engine gave up and stopped
//       (its stop puts the user's own proxy settings back)
//   recoverybench [ROUNDS] [IDLE_SECONDS]   (defaults 20 and 150; the calm interval is 60 s)
// Needs BRALLENVOX_BIN_DIR (the built client with its core) and BRALLENVOX_SOURCE_DIR.
#include "log/eventlog.h"
#include "proxy/enginetesting.h"
#include "proxy/proxyhelper.h"
#include "support/eventlogreader.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"
#include "tools/benchmedian.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

void report(const char *name, const QList<double> &values, int rounds)
{
    if (values.isEmpty()) {
        std::printf("%-44s no successful round of %d\n", name, rounds);
        return;
    }
    std::printf("%-44s median %7.0f ms  (min %.0f, max %.0f, %d/%d rounds)\n", name, median(values),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()),
                int(values.size()), rounds);
}

// A process that still exists and is stopped ("T" in /proc/PID/stat).
bool isStopped(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) == "T";
}

struct Bench
{
    QString logDirectory;
    std::unique_ptr<LocalTestNode> node;
    std::unique_ptr<ProxyHelper> engine;
    int port = 0;

    bool startNode(int servers)
    {
        engine.reset();
        node = std::make_unique<LocalTestNode>();
        QString error;
        if (!node->start(&error, servers)) {
            std::fprintf(stderr, "cannot start the local node: %s\n", qPrintable(error));
            return false;
        }
        useOnlyTestRoots(node->certificates());
        return true;
    }

    bool connect(const std::function<void(ProxyHelper::Options &)> &adjust = {})
    {
        engine.reset();
        port = freeLocalPort();
        ProxyHelper::Options options = localNodeOptions(*node, port);
        if (adjust)
            adjust(options);
        engine = std::make_unique<ProxyHelper>(options);
        engine->setNodes(parseNodes(node->nodes()));
        engine->connectToNode(Node::fromJson(node->server(0).nodeObject(1)), false);
        return waitForEngineState(engine.get(), ProxyHelper::Connected, 30000, {ProxyHelper::Failed});
    }

    qint64 corePid() const
    {
        const QList<QJsonObject> started = eventsNamed(readEvents(logDirectory), QStringLiteral("core_process_started"));
        return started.isEmpty() ? 0 : qint64(started.last().value(QStringLiteral("child_pid")).toDouble());
    }

    // Requests through the local proxy every 100 ms once `loadTimer` starts: the traffic
    // a user's programs send, which is what shows a dead node in the core's output.
    void prepareLoad(QNetworkAccessManager &manager, QTimer &loadTimer)
    {
        manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(port)));
        QObject::connect(&loadTimer, &QTimer::timeout, &manager, [this, &manager] {
            QNetworkRequest request(node->responder().url(QStringLiteral("/cdn-cgi/trace")));
            request.setTransferTimeout(3000);
            QNetworkReply *reply = manager.get(request);
            QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
        });
    }

    // Milliseconds from `fault` until recovered() (and a request through the proxy
    // answers), -1 when recovery failed or took longer than 30 s.
    double timeRecovery(const std::function<void()> &fault, bool load)
    {
        QNetworkAccessManager manager;
        QTimer loadTimer;
        prepareLoad(manager, loadTimer);
        if (load)
            loadTimer.start(100);
        QTest::qWait(300);

        QSignalSpy recovered(engine.get(), &ProxyHelper::recovered);
        QSignalSpy failed(engine.get(), &ProxyHelper::recoveryFailed);
        QElapsedTimer clock;
        clock.start();
        fault();
        if (!QTest::qWaitFor([&] { return !recovered.isEmpty() || !failed.isEmpty(); }, 30000) || recovered.isEmpty())
            return -1;
        const double elapsed = clock.nsecsElapsed() / 1e6;
        loadTimer.stop();
        return exitAddressThroughProxy(*node, port) == QStringLiteral("no answer") ? -1 : elapsed;
    }

    // Milliseconds from `fault` until the engine gave up and its stop ended in Failed, -1
    // when it recovered instead or took longer than 30 s.
    double timeGiveUp(const std::function<void()> &fault)
    {
        QNetworkAccessManager manager;
        QTimer loadTimer;
        prepareLoad(manager, loadTimer);
        loadTimer.start(100);
        QTest::qWait(300);

        QSignalSpy failed(engine.get(), &ProxyHelper::recoveryFailed);
        QElapsedTimer clock;
        clock.start();
        fault();
        const bool stopped = QTest::qWaitFor(
            [&] { return !failed.isEmpty() && engine->state() == ProxyHelper::Failed; }, 30000);
        loadTimer.stop();
        return stopped ? clock.nsecsElapsed() / 1e6 : -1;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int rounds = argc > 1 ? QByteArray(argv[1]).toInt() : 20;
    const int idleSeconds = argc > 2 ? QByteArray(argv[2]).toInt() : 150;
    QTemporaryDir home;
    isolateUserDirectories(home.path());
    Bench bench;
    bench.logDirectory = home.filePath(QStringLiteral("logs"));
    initEventLog(bench.logDirectory);

    // (a) The server of the connected node is killed while requests run through it.
    QList<double> killed;
    int killedSwitched = 0;
    for (int round = 0; round < rounds; ++round) {
        if (!bench.startNode(2) || !bench.connect())
            continue;
        QSignalSpy recovered(bench.engine.get(), &ProxyHelper::recovered);
        const double ms = bench.timeRecovery([&] { bench.node->server(0).stop(); }, true);
        if (ms >= 0)
            killed.append(ms);
        if (!recovered.isEmpty() && recovered.first().at(1).toBool())
            ++killedSwitched;
    }
    report("(a) server killed under load -> traffic", killed, rounds);
    std::printf("    on another node: %d\n", killedSwitched);

    // (b) The core is stopped; the node stays healthy.
    QList<double> stopped;
    int stoppedLeft = 0;
    if (bench.startNode(2)) {
        for (int round = 0; round < rounds; ++round) {
            if (!bench.connect())
                continue;
            const qint64 pid = bench.corePid();
            const double ms = bench.timeRecovery([pid] { ::kill(pid_t(pid), SIGSTOP); }, true);
            if (ms >= 0)
                stopped.append(ms);
            if (isStopped(pid))
                ++stoppedLeft;
        }
    }
    report("(b) core stopped -> traffic", stopped, rounds);
    std::printf("    stopped processes left: %d\n", stoppedLeft);

    // (c) A check on request (resume, network change) with a healthy node.
    QList<double> checks;
    int restarts = 0;
    if (bench.connect()) {
        QSignalSpy started(bench.engine.get(), &ProxyHelper::recoveryStarted);
        for (int round = 0; round < rounds; ++round) {
            QSignalSpy log(bench.engine.get(), &ProxyHelper::logMessage);
            QElapsedTimer clock;
            clock.start();
            bench.engine->checkNow(QStringLiteral("resumed"));
            const bool verdict = QTest::qWaitFor(
                [&] {
                    for (const QList<QVariant> &message : log) {
                        const QString text = message.at(0).toString();
                        if (text.startsWith(QLatin1String("watch_check_passed"))
                            || text.startsWith(QLatin1String("watch_check_failed")))
                            return true;
                    }
                    return false;
                },
                10000);
            if (verdict)
                checks.append(clock.nsecsElapsed() / 1e6);
        }
        restarts = started.size();
    }
    report("(c) check on request, healthy -> verdict", checks, rounds);
    std::printf("    recoveries started: %d\n", restarts);

    // (d) Idle watching with the default interval.
    if (bench.connect()) {
        const QString path = QStringLiteral("/generate_204");
        const int before = bench.node->responder().requestCount(path);
        QTest::qWait(idleSeconds * 1000);
        const int probes = bench.node->responder().requestCount(path) - before;
        std::printf("(d) idle probes per minute: %.1f (over %d s; the controller is asked every %d ms)\n",
                    probes * 60.0 / idleSeconds, idleSeconds, ProxyHelper::Options().controllerCheckIntervalMs);
    }

    // (e) Every node's server is killed: nothing can carry the traffic any more.
    QList<double> givenUp;
    for (int round = 0; round < rounds; ++round) {
        if (!bench.startNode(2) || !bench.connect())
            continue;
        const double ms = bench.timeGiveUp([&] {
            bench.node->server(0).stop();
            bench.node->server(1).stop();
        });
        if (ms >= 0)
            givenUp.append(ms);
    }
    report("(e) every server killed -> stopped, restored", givenUp, rounds);

    bench.engine.reset();
    return 0;
}
