// The connection lifecycle against the real core and a real trojan server on 127.0.0.1.
#include "enginetesting.h"
#include "localenginetest.h"

#include "log/eventlog.h"
#include "proxy/proxyhelper.h"
#include "support/testenvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <csignal>
#include <memory>

using States = QList<ProxyHelper::State>;

class ProxyHelperTest : public LocalEngineTest
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void connectAndDisconnect();
    void firstProbeFailsSecondPasses();
    void hangingProbeTimesOut();
    void allProbesFail();
    void localPortBusy();
    void onlyLastOfQuickRequestsRuns();
    void verboseChangeRestarts();
    void disconnectFromEveryState_data();
    void disconnectFromEveryState();
    void coreKilledWhileConnected();

    void noSecretReachesTheDataDirectory();

private:
    std::unique_ptr<ProxyHelper> makeEngine(bool watchConnection = true);
    bool waitForSettled(ProxyHelper *engine, int timeoutMs = 20000);
    QJsonObject node(qint64 id) { return m_node.server().nodeObject(id); }
};

void ProxyHelperTest::initTestCase()
{
    const QString error = setUpLocalEngine();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void ProxyHelperTest::init()
{
    m_node.responder().setStatus(QStringLiteral("/generate_204"), 204);
    m_node.responder().setStatus(QStringLiteral("/cdn-cgi/trace"), 200);
    m_eventMark = readEvents(m_logDirectory).size();
}

void ProxyHelperTest::cleanup()
{
    QVERIFY(engineDirectories().isEmpty());
    QVERIFY(childProcesses(QCoreApplication::applicationPid()).size() <= m_node.serverCount());
}

std::unique_ptr<ProxyHelper> ProxyHelperTest::makeEngine(bool watchConnection)
{
    ProxyHelper::Options options = localNodeOptions(m_node, freeLocalPort());
    options.watchConnection = watchConnection;
    auto engine = std::make_unique<ProxyHelper>(options);
    rememberSecretOnStart(engine.get());
    return engine;
}

bool ProxyHelperTest::waitForSettled(ProxyHelper *engine, int timeoutMs)
{
    return QTest::qWaitFor(
        [engine] {
            const ProxyHelper::State state = engine->state();
            return state == ProxyHelper::Connected || state == ProxyHelper::Failed || state == ProxyHelper::Disconnected;
        },
        timeoutMs);
}

void ProxyHelperTest::connectAndDisconnect()
{
    auto engine = makeEngine();
    QSignalSpy stateSpy(engine.get(), &ProxyHelper::stateChanged);
    QSignalSpy errorSpy(engine.get(), &ProxyHelper::errorOccurred);
    QSignalSpy logSpy(engine.get(), &ProxyHelper::logMessage);
    QString configDuringStart;
    connect(engine.get(), &ProxyHelper::stateChanged, this, [&](ProxyHelper::State state) {
        if (state == ProxyHelper::Starting)
            configDuringStart = engine->configPath();
    });

    engine->connectToNode(Node::fromJson(node(1)), false);
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);
    QVERIFY(errorSpy.isEmpty());
    QCOMPARE(states(stateSpy), (States{ProxyHelper::Starting, ProxyHelper::Checking, ProxyHelper::Connected}));
    QCOMPARE(engine->coreVersion(), QStringLiteral("1.13.21"));

    const QList<QJsonObject> events = newEvents();
    QCOMPARE(eventNames(events, kNoisyEvents),
             (QStringList{"core_verified", "connection_requested", "connection_state", "core_process_exited",
                          "core_process_started", "core_listener_ready", "connection_state", "proxy_probe_started",
                          "proxy_probe", "connection_state"}));
    const QJsonObject requested = eventsNamed(events, "connection_requested").first();
    QCOMPARE(requested.value("node_id").toInt(), 1);
    QCOMPARE(requested.value("host").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(requested.value("port").toInt(), int(m_node.server().port()));
    QCOMPARE(requested.value("loaded_nodes").toInt(), 1);
    QCOMPARE(eventsNamed(events, "core_process_exited").first().value("configuration_check"), QJsonValue(true));
    const qint64 corePid = qint64(eventsNamed(events, "core_process_started").first().value("child_pid").toDouble());
    QVERIFY(childProcesses(QCoreApplication::applicationPid()).contains(corePid));
    const QJsonObject probe = eventsNamed(events, "proxy_probe").first();
    QCOMPARE(probe.value("status").toInt(), 204);
    QCOMPARE(probe.value("success"), QJsonValue(true));
    QCOMPARE(m_node.responder().requestCount(QStringLiteral("/generate_204")) > 0, true);

    // Each engine event also reaches the log window as a level-1 line, in the same order.
    QStringList engineLines;
    for (const QList<QVariant> &message : logSpy) {
        if (message.at(1).toInt() == 1)
            engineLines.append(message.at(0).toString().section(' ', 0, 0));
    }
    QCOMPARE(engineLines, eventNames(events, kNoisyEvents));

    // Connected: the configuration is gone, its path is still reported, the engine
    // directory holds only the run marker.
    QCOMPARE(engine->configPath(), configDuringStart);
    QVERIFY(!engine->configPath().isEmpty());
    QVERIFY(!QFileInfo::exists(engine->configPath()));
    const QString engineDirectory = QFileInfo(engine->configPath()).absolutePath();
    QCOMPARE(QDir(engineDirectory).entryList(QDir::Files | QDir::Hidden), QStringList{"owner.json"});

    stateSpy.clear();
    engine->disconnectFromNode();
    QTRY_COMPARE(engine->state(), ProxyHelper::Disconnected);
    QCOMPARE(states(stateSpy), (States{ProxyHelper::Stopping, ProxyHelper::Disconnected}));
    QVERIFY(engine->configPath().isEmpty());
    QVERIFY(!QFileInfo::exists(engineDirectory));
    QTRY_VERIFY(processEnded(corePid));
    QCOMPARE(eventsNamed(newEvents(), "core_process_exited").last().value("expected_stop"), QJsonValue(true));

    // The second connection skips hashing the untouched core.
    m_eventMark = readEvents(m_logDirectory).size();
    engine->connectToNode(Node::fromJson(node(1)), false);
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);
    QVERIFY(eventsNamed(newEvents(), "core_verified").isEmpty());
    engine.reset();
}

void ProxyHelperTest::firstProbeFailsSecondPasses()
{
    m_node.responder().setStatus(QStringLiteral("/generate_204"), 403);
    auto engine = makeEngine();
    engine->connectToNode(Node::fromJson(node(1)), false);
    QVERIFY(waitForSettled(engine.get()));
    QCOMPARE(engine->state(), ProxyHelper::Connected);

    const QList<QJsonObject> probes = eventsNamed(newEvents(), "proxy_probe");
    QCOMPARE(probes.size(), 2);
    QCOMPARE(probes.at(0).value("status").toInt(), 403);
    QCOMPARE(probes.at(0).value("success"), QJsonValue(false));
    QCOMPARE(probes.at(1).value("status").toInt(), 200);
    QCOMPARE(probes.at(1).value("success"), QJsonValue(true));
}

void ProxyHelperTest::hangingProbeTimesOut()
{
    m_node.responder().setStatus(QStringLiteral("/generate_204"), 0); // never answers
    ProxyHelper::Options options = localNodeOptions(m_node, freeLocalPort());
    // Long enough for the answering probe on a loaded machine, short of the 15 s default.
    options.probeTimeoutMs = 5000;
    auto engine = std::make_unique<ProxyHelper>(options);
    rememberSecretOnStart(engine.get());
    engine->connectToNode(Node::fromJson(node(1)), false);
    QVERIFY(waitForSettled(engine.get(), 40000));
    QCOMPARE(engine->state(), ProxyHelper::Connected);

    const QList<QJsonObject> events = newEvents();
    const QStringList names = eventNames(events, kNoisyEvents);
    const int timeout = names.indexOf("proxy_probe_timeout");
    QVERIFY(timeout > 0);
    QCOMPARE(names.mid(timeout, 4), (QStringList{"proxy_probe_timeout", "proxy_probe", "proxy_probe_started", "proxy_probe"}));
    const QJsonObject timedOut = eventsNamed(events, "proxy_probe_timeout").first();
    QCOMPARE(timedOut.value("timeout_ms").toInt(), 5000);
    QCOMPARE(timedOut.value("target_host").toString(), QStringLiteral("127.0.0.1"));
    const QJsonObject aborted = eventsNamed(events, "proxy_probe").first();
    QCOMPARE(aborted.value("network_error").toInt(), int(QNetworkReply::OperationCanceledError));
    QCOMPARE(aborted.value("success"), QJsonValue(false));
    // A coarse timer may fire up to 5 % early, and Qt rounds its deadline from a truncated
    // millisecond, so 4749 ms happen; the probe was given its time all the same.
    QVERIFY2(aborted.value("elapsed_ms").toDouble() >= 4700,
             qPrintable(QString::number(aborted.value("elapsed_ms").toDouble())));
}

void ProxyHelperTest::allProbesFail()
{
    m_node.responder().setStatus(QStringLiteral("/generate_204"), 500);
    m_node.responder().setStatus(QStringLiteral("/cdn-cgi/trace"), 404);
    auto engine = makeEngine();
    QSignalSpy stateSpy(engine.get(), &ProxyHelper::stateChanged);
    QSignalSpy errorSpy(engine.get(), &ProxyHelper::errorOccurred);
    engine->connectToNode(Node::fromJson(node(1)), false);
    QVERIFY(errorSpy.wait(20000));
    QCOMPARE(errorSpy.at(0).at(0).toString(), QStringLiteral("无法通过该节点访问检测站点，系统代理未启用。请查看日志。"));
    QTRY_COMPARE(engine->state(), ProxyHelper::Failed);
    QCOMPARE(states(stateSpy), (States{ProxyHelper::Starting, ProxyHelper::Checking, ProxyHelper::Stopping, ProxyHelper::Failed}));
    QCOMPARE(eventsNamed(newEvents(), "proxy_probe").size(), 2);
}

void ProxyHelperTest::localPortBusy()
{
    QTcpServer squatter;
    ProxyHelper::Options options;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
    options.corePath = coreBinaryPath();
    options.localPort = squatter.serverPort();
    options.manageSystemProxy = false;
    ProxyHelper busy(options);
    QSignalSpy errorSpy(&busy, &ProxyHelper::errorOccurred);
    busy.connectToNode(Node::fromJson(node(1)), false);
    QCOMPARE(errorSpy.size(), 1);
    QCOMPARE(errorSpy.at(0).at(0).toString(), QStringLiteral("本地代理端口被占用，请关闭其他代理软件后重试。"));
    QCOMPARE(busy.state(), ProxyHelper::Failed);
    QCOMPARE(eventNames(newEvents(), kNoisyEvents), (QStringList{"connection_failed", "connection_state"}));
    QVERIFY(engineDirectories().isEmpty());
}

void ProxyHelperTest::onlyLastOfQuickRequestsRuns()
{
    auto engine = makeEngine();
    QSignalSpy stateSpy(engine.get(), &ProxyHelper::stateChanged);
    engine->connectToNode(Node::fromJson(node(1)), false);
    QCOMPARE(engine->state(), ProxyHelper::Starting);
    engine->connectToNode(Node::fromJson(node(2)), false);
    engine->connectToNode(Node::fromJson(node(3)), false);
    QVERIFY(waitForSettled(engine.get()));
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);

    QCOMPARE(states(stateSpy), (States{ProxyHelper::Starting, ProxyHelper::Stopping, ProxyHelper::Disconnected,
                                       ProxyHelper::Starting, ProxyHelper::Checking, ProxyHelper::Connected}));
    const QList<QJsonObject> requested = eventsNamed(newEvents(), "connection_requested");
    QCOMPARE(requested.size(), 2);
    QCOMPARE(requested.at(0).value("node_id").toInt(), 1);
    QCOMPARE(requested.at(1).value("node_id").toInt(), 3);
}

void ProxyHelperTest::verboseChangeRestarts()
{
    auto engine = makeEngine();
    engine->setNodes(parseNodes({node(1)}));
    engine->connectToNode(Node::fromJson(node(1)), false);
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);
    QSignalSpy stateSpy(engine.get(), &ProxyHelper::stateChanged);
    QSignalSpy logSpy(engine.get(), &ProxyHelper::logMessage);
    engine->connectToNode(Node::fromJson(node(1)), true);
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);
    QCOMPARE(states(stateSpy), (States{ProxyHelper::Stopping, ProxyHelper::Disconnected, ProxyHelper::Starting,
                                       ProxyHelper::Checking, ProxyHelper::Connected}));
    const QList<QJsonObject> events = newEvents();
    QVERIFY(eventsNamed(events, "node_switch_requested").isEmpty());
    QCOMPARE(eventsNamed(events, "connection_requested").size(), 2);
    // At level "info" the core reports its start.
    bool coreSpoke = false;
    for (const QList<QVariant> &message : logSpy)
        coreSpoke = coreSpoke || (message.at(1).toInt() == 3 && message.at(0).toString().contains("sing-box started"));
    QVERIFY(coreSpoke);
}

void ProxyHelperTest::disconnectFromEveryState_data()
{
    QTest::addColumn<ProxyHelper::State>("at");
    QTest::addColumn<States>("expected"); // states after the request
    QTest::addColumn<bool>("fromStateChange"); // requested by a receiver of the state change itself
    const States stopped{ProxyHelper::Stopping, ProxyHelper::Disconnected};
    QTest::newRow("Starting") << ProxyHelper::Starting << stopped << false;
    QTest::newRow("Starting, before the core runs") << ProxyHelper::Starting << States{ProxyHelper::Disconnected} << true;
    QTest::newRow("Checking") << ProxyHelper::Checking << stopped << false;
    QTest::newRow("Checking, before the probe") << ProxyHelper::Checking << stopped << true;
    QTest::newRow("Connected") << ProxyHelper::Connected << stopped << false;
    QTest::newRow("Stopping") << ProxyHelper::Stopping << States{ProxyHelper::Disconnected} << false;
    QTest::newRow("Failed") << ProxyHelper::Failed << States{ProxyHelper::Disconnected} << false;
    QTest::newRow("Disconnected") << ProxyHelper::Disconnected << States{} << false;
}

void ProxyHelperTest::disconnectFromEveryState()
{
    QFETCH(ProxyHelper::State, at);
    QFETCH(States, expected);
    QFETCH(bool, fromStateChange);
    auto engine = makeEngine();
    QSignalSpy stateSpy(engine.get(), &ProxyHelper::stateChanged);
    QSignalSpy errorSpy(engine.get(), &ProxyHelper::errorOccurred);
    bool requested = false;
    // Requested either inside the state change, or on the next turn of the event loop
    // while the work of the state runs: the check or the run while Starting, the probe
    // while Checking.
    connect(engine.get(), &ProxyHelper::stateChanged, this, [&](ProxyHelper::State state) {
        if (state != at || requested)
            return;
        requested = true;
        auto disconnect = [&] {
            QCOMPARE(engine->state(), at);
            stateSpy.clear();
            engine->disconnectFromNode();
        };
        if (fromStateChange)
            disconnect();
        else
            QTimer::singleShot(0, engine.get(), disconnect);
    });
    if (at == ProxyHelper::Failed) {
        engine->connectToNode(Node(), false);
    } else if (at == ProxyHelper::Stopping) {
        engine->connectToNode(Node::fromJson(node(1)), false);
        QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);
        engine->disconnectFromNode();
    } else if (at != ProxyHelper::Disconnected) {
        engine->connectToNode(Node::fromJson(node(1)), false);
    }

    if (at == ProxyHelper::Disconnected) {
        m_eventMark = readEvents(m_logDirectory).size();
        engine->disconnectFromNode();
        QVERIFY(stateSpy.isEmpty());
        QVERIFY(eventNames(newEvents(), kNoisyEvents).isEmpty());
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(requested, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Disconnected, 20000);
    QTest::qWait(500); // nothing else follows
    QCOMPARE(states(stateSpy), expected);
    if (at != ProxyHelper::Failed)
        QVERIFY(errorSpy.isEmpty());
    QVERIFY(engine->configPath().isEmpty());
}

// Without watching, nothing brings the core back: the connection ends with it.
void ProxyHelperTest::coreKilledWhileConnected()
{
    auto engine = makeEngine(false);
    QSignalSpy stateSpy(engine.get(), &ProxyHelper::stateChanged);
    QSignalSpy errorSpy(engine.get(), &ProxyHelper::errorOccurred);
    engine->connectToNode(Node::fromJson(node(1)), false);
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);
    const qint64 corePid = qint64(eventsNamed(newEvents(), "core_process_started").first().value("child_pid").toDouble());
    QVERIFY(corePid > 0);
    QCOMPARE(::kill(pid_t(corePid), SIGKILL), 0);

    QVERIFY(errorSpy.wait(10000));
    QCOMPARE(errorSpy.at(0).at(0).toString(), QStringLiteral("代理内核已退出，系统代理已恢复。"));
    QCOMPARE(engine->state(), ProxyHelper::Failed);
    QCOMPARE(states(stateSpy).mid(3), States{ProxyHelper::Failed});
    const QJsonObject exited = eventsNamed(newEvents(), "core_process_exited").last();
    QCOMPARE(exited.value("expected_stop"), QJsonValue(false));
    QCOMPARE(exited.value("exit_status").toInt(), 1);
    QVERIFY(engine->configPath().isEmpty());

    // A new request starts over from Failed.
    engine->connectToNode(Node::fromJson(node(1)), false);
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);
}

// Its own connections make the secrets it looks for: a verbose core that logs the most,
// a restart with a second controller secret, and a core that is killed.
void ProxyHelperTest::noSecretReachesTheDataDirectory()
{
    m_secrets = QStringList{m_node.server().password()};
    {
        auto engine = makeEngine();
        engine->connectToNode(Node::fromJson(node(1)), true);
        QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);
        engine->connectToNode(Node::fromJson(node(1)), false);
        QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);
        const QList<QJsonObject> started = eventsNamed(newEvents(), "core_process_started");
        QVERIFY(!started.isEmpty());
        // Recovery starts a third core with a secret of its own.
        QSignalSpy recoveredSpy(engine.get(), &ProxyHelper::recovered);
        QCOMPARE(::kill(pid_t(started.last().value("child_pid").toDouble()), SIGKILL), 0);
        QVERIFY(recoveredSpy.wait(10000));
    }
    QCOMPARE(m_secrets.size(), 4);
    QCOMPARE(filesContaining(dataDirectory(), m_secrets), QStringList());
    QCOMPARE(filesContaining(m_logDirectory, m_secrets), QStringList());
}

QTEST_GUILESS_MAIN(ProxyHelperTest)
#include "tst_proxyhelper.moc"
