// A live connection that breaks: the real core, three real trojan servers on loopback and
// the real GSettings store in a private keyfile. The engine finds the break, restarts the
// core, moves to the next node or gives up and puts the user's settings back.
#include "enginetesting.h"
#include "localenginetest.h"

#include "log/eventlog.h"
#include "proxy/proxyhelper.h"
#include "proxy/proxysettingsfixture.h"
#include "support/testenvironment.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <functional>
#include <memory>

// makeEngine and connectTo build the engine and its spies for each test, and cleanup destroys
// them, then checks that the user's settings came back and no engine directory is left, so every
// test must end with an engine that can restore.
class ConnectionRecoveryTest : public LocalEngineTest
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void killedServerMovesToNextNode();
    void stoppedCoreIsReplacedOnSameNode();
    void exitedCoreComesBack();
    void givesUpAndRestoresSettings_data();
    void givesUpAndRestoresSettings();
    void userActionDuringRecoveryWins_data();
    void userActionDuringRecoveryWins();
    void occasionalProbeFailureNeverRestarts();
    void healthyCheckProbesOnce();

private:
    // Servers are counted from 0 while node ids start at 1: node(1) has id 2, the id
    // killedServerMovesToNextNode expects after a switch.
    Node node(int index) { return Node::fromJson(m_node.server(index).nodeObject(index + 1)); }
    // `adjust` edits the options before the engine is built, as
    // occasionalProbeFailureNeverRestarts does with the watch interval.
    void makeEngine(const std::function<void(ProxyHelper::Options &)> &adjust = {});
    bool connectTo(const Node &node);
    qint64 corePid() const;
    // Goes through a child `gsettings` in m_environment, so it shows what the engine synced to the
    // keyfile.
    QStringList settings() const { return listProxySettings(m_environment); }
    // Requests through the local proxy that nobody waits for: traffic the core fails to carry.
    void sendLoad(int requests);

    QProcessEnvironment m_environment;
    QStringList m_userSettings;
    // Shared by sendLoad; its replies delete themselves when finished.
    QNetworkAccessManager m_load;
    std::unique_ptr<ProxyHelper> m_engine;
    std::unique_ptr<QSignalSpy> m_stateSpy;
    std::unique_ptr<QSignalSpy> m_errorSpy;
    std::unique_ptr<QSignalSpy> m_startedSpy;
    std::unique_ptr<QSignalSpy> m_stepSpy;
    std::unique_ptr<QSignalSpy> m_recoveredSpy;
    std::unique_ptr<QSignalSpy> m_failedSpy;
    // The local proxy port of the current engine, chosen anew by each makeEngine and used by
    // sendLoad and exitAddressThroughProxy.
    int m_port = 0;
};

void ConnectionRecoveryTest::initTestCase()
{
    // Three servers, so that a recovery can switch nodes twice before none is left.
    const QString error = setUpLocalEngine(3);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The proxy settings live under the same throwaway root as the log and the user directories.
    QVERIFY(isolateProxySettings(m_root.path()));
    m_environment = proxySettingsEnvironment(m_root.path());
}

void ConnectionRecoveryTest::init()
{
    // A test that killed servers leaves them to this one to bring back.
    bool allRunning = true;
    // When an earlier test left any server stopped, the whole node is restarted and its
    // certificates trusted again, so every test begins with three running servers.
    for (int i = 0; i < m_node.serverCount(); ++i)
        allRunning = allRunning && m_node.server(i).isRunning();
    if (!allRunning) {
        m_node.stop();
        QString error;
        QVERIFY2(m_node.start(&error, 3), qPrintable(error));
        useOnlyTestRoots(m_node.certificates());
    }
    // Undoes a status change and any handler an earlier test hooked onto the responder, such as
    // the requestReceived handler of occasionalProbeFailureNeverRestarts.
    m_node.responder().setStatus(QStringLiteral("/generate_204"), 204);
    m_node.responder().disconnect(this);

    // The user's own automatic proxy configuration, which cleanup expects back exactly.
    resetProxySettings();
    QVERIFY(setProxyKey("", "mode", "'auto'"));
    QVERIFY(setProxyKey("", "autoconfig-url", "'http://wpad.example/proxy.pac'"));
    m_userSettings = settings();
}

void ConnectionRecoveryTest::cleanup()
{
    m_stateSpy.reset();
    m_errorSpy.reset();
    m_startedSpy.reset();
    m_stepSpy.reset();
    m_recoveredSpy.reset();
    m_failedSpy.reset();
    // The engine goes last; destroying it must put the user's settings back and remove its
    // directory, which the next lines check.
    m_engine.reset();
    QCOMPARE(settings(), m_userSettings);
    QVERIFY(engineDirectories().isEmpty());
}

void ConnectionRecoveryTest::makeEngine(const std::function<void(ProxyHelper::Options &)> &adjust)
{
    m_port = freeLocalPort();
    ProxyHelper::Options options = localNodeOptions(m_node, m_port, true);
    if (adjust)
        adjust(options);
    m_engine = std::make_unique<ProxyHelper>(options);
    // The node list a recovery switches through, in order.
    m_engine->setNodes(parseNodes(m_node.nodes()));
}

bool ConnectionRecoveryTest::connectTo(const Node &node)
{
    m_engine->connectToNode(node, false);
    // Waits up to 20 s for Connected or Failed, so a connect that fails returns false at once
    // instead of at the timeout.
    const bool settled = QTest::qWaitFor(
        [this] { return m_engine->state() == ProxyHelper::Connected || m_engine->state() == ProxyHelper::Failed; }, 20000);
    // The event mark and the spies are set only after connecting, so newEvents and the spies see
    // what follows the connection, not the connect itself.
    m_eventMark = readEvents(m_logDirectory).size();
    ProxyHelper *engine = m_engine.get();
    m_stateSpy = std::make_unique<QSignalSpy>(engine, &ProxyHelper::stateChanged);
    m_errorSpy = std::make_unique<QSignalSpy>(engine, &ProxyHelper::errorOccurred);
    m_startedSpy = std::make_unique<QSignalSpy>(engine, &ProxyHelper::recoveryStarted);
    m_stepSpy = std::make_unique<QSignalSpy>(engine, &ProxyHelper::recoveryStep);
    m_recoveredSpy = std::make_unique<QSignalSpy>(engine, &ProxyHelper::recovered);
    m_failedSpy = std::make_unique<QSignalSpy>(engine, &ProxyHelper::recoveryFailed);
    return settled && m_engine->state() == ProxyHelper::Connected;
}

qint64 ConnectionRecoveryTest::corePid() const
{
    const QList<QJsonObject> started = eventsNamed(readEvents(m_logDirectory), QStringLiteral("core_process_started"));
    // Each restart logs a new core_process_started, so the last one names the running core; 0 when
    // none was logged.
    return started.isEmpty() ? 0 : qint64(started.last().value(QStringLiteral("child_pid")).toDouble());
}

void ConnectionRecoveryTest::sendLoad(int requests)
{
    m_load.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(m_port)));
    // Dropping cached connections makes every request open a new one through the proxy, so the
    // core has to reach the server for each.
    m_load.clearConnectionCache();
    for (int i = 0; i < requests; ++i) {
        QNetworkRequest request(m_node.responder().url(QStringLiteral("/cdn-cgi/trace?load=%1").arg(i)));
        // A 5 s limit makes requests to a dead server finish, and so free themselves.
        request.setTransferTimeout(5000);
        QNetworkReply *reply = m_load.get(request);
        connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    }
}

namespace {

// The first argument of each recoveryStep, the step name, in order.
QStringList stepsOf(const QSignalSpy &spy)
{
    QStringList steps;
    for (const QList<QVariant> &arguments : spy)
        steps.append(arguments.at(0).toString());
    return steps;
}

} // namespace

// The server goes away under load: the core's connection errors start a check, the restart
// on the same node cannot help, the next node of the list carries traffic. The user saw
// nothing but the recovery, and the system proxy never left the local port.
void ConnectionRecoveryTest::killedServerMovesToNextNode()
{
    makeEngine();
    QVERIFY(connectTo(node(0)));
    const QStringList applied = settings();
    QVERIFY(applied != m_userSettings);
    QStringList settingsSeen;
    // Records the settings at each step; both must equal what the connection applied, showing the
    // system proxy stayed on the local port.
    connect(m_engine.get(), &ProxyHelper::recoveryStep, this, [&] { settingsSeen.append(settings().join('\n')); });

    m_node.server(0).stop();
    // Stopping the server alone raises nothing; requests the core fails to carry start the check
    // with reason "connection_errors".
    sendLoad(5);
    QTRY_COMPARE_WITH_TIMEOUT(m_recoveredSpy->size(), 1, 20000);

    QCOMPARE(m_startedSpy->size(), 1);
    QCOMPARE(m_startedSpy->at(0).at(0).toString(), QStringLiteral("connection_errors"));
    // The restart on the dead node fails, then the switch to the next node, id 2, succeeds.
    QCOMPARE(stepsOf(*m_stepSpy), (QStringList{"restart", "switch"}));
    const Node recovered = m_recoveredSpy->at(0).at(0).value<Node>();
    QCOMPARE(recovered.id, 2);
    // The second argument is true for a recovery that switched nodes, false for one that stayed on
    // the same node.
    QCOMPARE(m_recoveredSpy->at(0).at(1).toBool(), true);
    QVERIFY(m_stateSpy->isEmpty());
    QCOMPARE(m_engine->state(), ProxyHelper::Connected);
    QVERIFY(m_errorSpy->isEmpty());
    QVERIFY(m_failedSpy->isEmpty());
    QCOMPARE(settingsSeen, (QStringList{applied.join('\n'), applied.join('\n')}));
    QCOMPARE(settings(), applied);
    QCOMPARE(exitAddressThroughProxy(m_node, m_port), m_node.server(1).exitAddress());

    const QList<QJsonObject> events = newEvents();
    // Only recovery events are kept; the failed restart logs recovery_step_failed between the two
    // steps.
    QCOMPARE(eventNames(events).filter(QRegularExpression("^recovery_(started|step|step_failed|succeeded)$")),
             (QStringList{"recovery_started", "recovery_step", "recovery_step_failed", "recovery_step",
                          "recovery_succeeded"}));
    const QJsonObject succeeded = eventsNamed(events, "recovery_succeeded").first();
    QVERIFY(succeeded.contains("elapsed_ms"));
    QCOMPARE(succeeded.value("switched"), QJsonValue(true));
    // The system proxy was neither restored nor applied again, and no state change was logged.
    QVERIFY(eventsNamed(events, "system_proxy_restored").isEmpty());
    QVERIFY(eventsNamed(events, "system_proxy_applied").isEmpty());
    QVERIFY(eventsNamed(events, "connection_state").isEmpty());
}

// A stopped core answers nothing, not even its controller: it is killed (a stopped process
// takes SIGKILL) and a new one carries traffic through the same node.
void ConnectionRecoveryTest::stoppedCoreIsReplacedOnSameNode()
{
    makeEngine();
    QVERIFY(connectTo(node(0)));
    const qint64 stopped = corePid();
    QVERIFY(stopped > 0);
    // SIGSTOP leaves the core alive but frozen, so the recovery starts with reason
    // "core_not_responding" rather than "core_exited".
    QCOMPARE(::kill(pid_t(stopped), SIGSTOP), 0);

    QTRY_COMPARE_WITH_TIMEOUT(m_recoveredSpy->size(), 1, 20000);
    QCOMPARE(m_startedSpy->at(0).at(0).toString(), QStringLiteral("core_not_responding"));
    QCOMPARE(stepsOf(*m_stepSpy), QStringList{"restart"});
    QCOMPARE(m_recoveredSpy->at(0).at(0).value<Node>().id, 1);
    QCOMPARE(m_recoveredSpy->at(0).at(1).toBool(), false);
    QVERIFY(processEnded(stopped));
    QVERIFY(corePid() != stopped);
    // The new core is a child of this process, and appears among its children only once.
    QCOMPARE(childProcesses(QCoreApplication::applicationPid()).count(corePid()), 1);
    QVERIFY(m_stateSpy->isEmpty());
    QVERIFY(m_errorSpy->isEmpty());
    QCOMPARE(exitAddressThroughProxy(m_node, m_port), m_node.server(0).exitAddress());
}

// A core that exits while connected comes back instead of ending the connection.
void ConnectionRecoveryTest::exitedCoreComesBack()
{
    makeEngine();
    QVERIFY(connectTo(node(0)));
    const QStringList applied = settings();
    // A core killed outright exits, which starts the recovery with reason "core_exited" on the
    // same node.
    QCOMPARE(::kill(pid_t(corePid()), SIGKILL), 0);

    QTRY_COMPARE_WITH_TIMEOUT(m_recoveredSpy->size(), 1, 20000);
    QCOMPARE(m_startedSpy->at(0).at(0).toString(), QStringLiteral("core_exited"));
    QCOMPARE(m_recoveredSpy->at(0).at(1).toBool(), false);
    QVERIFY(m_stateSpy->isEmpty());
    QVERIFY(m_errorSpy->isEmpty());
    QCOMPARE(settings(), applied);
    QCOMPARE(exitAddressThroughProxy(m_node, m_port), m_node.server(0).exitAddress());
}

void ConnectionRecoveryTest::givesUpAndRestoresSettings_data()
{
    QTest::addColumn<bool>("keepChosenNode");
    QTest::addColumn<int>("deadServers");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("reason");
    // With all three servers dead the ladder restarts, switches to nodes 2 and 3 and gives up with
    // no_node_left; kept to the chosen node it only restarts and gives up with chosen_node_failed.
    QTest::newRow("every node dead") << false << 3 << QStringList{"restart", "switch", "switch"} << "no_node_left";
    QTest::newRow("kept to the chosen node") << true << 1 << QStringList{"restart"} << "chosen_node_failed";
}

void ConnectionRecoveryTest::givesUpAndRestoresSettings()
{
    QFETCH(bool, keepChosenNode);
    QFETCH(int, deadServers);
    QFETCH(QStringList, steps);
    QFETCH(QString, reason);
    makeEngine();
    m_engine->setKeepChosenNode(keepChosenNode);
    QVERIFY(connectTo(node(0)));
    for (int i = 0; i < deadServers; ++i)
        m_node.server(i).stop();
    // Starts a check at once with this reason instead of waiting for connection errors.
    m_engine->checkNow(QStringLiteral("network_changed"));

    QTRY_COMPARE_WITH_TIMEOUT(m_engine->state(), ProxyHelper::Failed, 20000);
    QCOMPARE(m_startedSpy->size(), 1);
    QCOMPARE(m_startedSpy->at(0).at(0).toString(), QStringLiteral("network_changed"));
    QCOMPARE(stepsOf(*m_stepSpy), steps);
    QCOMPARE(m_failedSpy->size(), 1);
    QCOMPARE(m_failedSpy->at(0).at(0).toString(), reason);
    QVERIFY(m_errorSpy->isEmpty());
    QVERIFY(m_recoveredSpy->isEmpty());
    // Giving up passes through Stopping to Failed, restores the user's settings and removes the
    // recovery file.
    QCOMPARE(states(*m_stateSpy), (QList<ProxyHelper::State>{ProxyHelper::Stopping, ProxyHelper::Failed}));
    QCOMPARE(settings(), m_userSettings);
    QVERIFY(!QFile::exists(dataDirectory() + QStringLiteral("/proxy-recovery.json")));
    QCOMPARE(eventsNamed(newEvents(), "recovery_failed").size(), 1);
    QTest::qWait(300); // nothing follows the stop
    // A second recoveryFailed or any further step within those 300 ms would show here.
    QCOMPARE(m_failedSpy->size(), 1);
    QCOMPARE(m_engine->state(), ProxyHelper::Failed);
}

void ConnectionRecoveryTest::userActionDuringRecoveryWins_data()
{
    QTest::addColumn<bool>("disconnect");
    QTest::newRow("disconnect") << true;
    QTest::newRow("connect to another node") << false;
}

// The user acts while the restart's core starts: the ladder takes no further step.
void ConnectionRecoveryTest::userActionDuringRecoveryWins()
{
    QFETCH(bool, disconnect);
    makeEngine();
    QVERIFY(connectTo(node(0)));
    bool acted = false;
    // Acts once, on the first core start logged after the first step, which is the restart's core;
    // `acted` keeps later messages from acting again.
    connect(m_engine.get(), &ProxyHelper::logMessage, this, [this, disconnect, &acted](const QString &message) {
        if (acted || m_stepSpy->isEmpty() || !message.startsWith(QLatin1String("core_process_started")))
            return;
        acted = true;
        if (disconnect)
            m_engine->disconnectFromNode();
        else
            m_engine->connectToNode(node(2), false);
    });
    m_node.server(0).stop();
    m_engine->checkNow(QStringLiteral("resumed"));

    // Disconnecting ends Disconnected; connecting to node 3 ends Connected.
    const ProxyHelper::State end = disconnect ? ProxyHelper::Disconnected : ProxyHelper::Connected;
    // A state change is awaited as well, because the state already reads Connected before the user
    // acts.
    QTRY_VERIFY_WITH_TIMEOUT(!m_stateSpy->isEmpty() && m_engine->state() == end, 20000);
    // Detaches the handler so nothing acts again while the results are checked.
    m_engine->disconnect(this);
    // Only the restart was taken: the user's action stopped the ladder before a switch.
    QCOMPARE(stepsOf(*m_stepSpy), QStringList{"restart"});
    QVERIFY(m_recoveredSpy->isEmpty());
    QVERIFY(m_failedSpy->isEmpty());
    QVERIFY(m_errorSpy->isEmpty());
    if (disconnect) {
        QCOMPARE(states(*m_stateSpy), (QList<ProxyHelper::State>{ProxyHelper::Stopping, ProxyHelper::Disconnected}));
        QCOMPARE(settings(), m_userSettings);
        // Cores started so far, compared after 500 ms to show the ladder did not resume after the
        // disconnect.
        const int cores = eventsNamed(newEvents(), "core_process_started").size();
        QTest::qWait(500); // nothing starts again
        QCOMPARE(eventsNamed(newEvents(), "core_process_started").size(), cores);
        QCOMPARE(m_engine->state(), ProxyHelper::Disconnected);
    } else {
        QCOMPARE(exitAddressThroughProxy(m_node, m_port), m_node.server(2).exitAddress());
        // Connecting elsewhere cancels the running recovery, which is logged once.
        QCOMPARE(eventsNamed(newEvents(), "recovery_cancelled").size(), 1);
    }
}

// Every tenth probe request fails: each such failure is outvoted by the next probes, and
// the core keeps running.
void ConnectionRecoveryTest::occasionalProbeFailureNeverRestarts()
{
    // A 20 ms watch interval yields many probes within the test's time.
    makeEngine([](ProxyHelper::Options &options) { options.watchIntervalMs = 20; });
    QVERIFY(connectTo(node(0)));
    const qint64 core = corePid();
    const QString path = QStringLiteral("/generate_204");
    HttpsResponder &responder = m_node.responder();
    connect(&responder, &HttpsResponder::requestReceived, this, [&responder, path](const QString &received) {
        if (received == path)
            responder.setStatus(path, responder.requestCount(path) % 10 == 0 ? 500 : 204);
    });
    const int start = responder.requestCount(path);
    // At least 60 probes, enough for several failed ones.
    QTRY_VERIFY_WITH_TIMEOUT(responder.requestCount(path) >= start + 60, 30000);

    QVERIFY(m_startedSpy->isEmpty());
    QVERIFY(m_stepSpy->isEmpty());
    QCOMPARE(corePid(), core);
    QVERIFY(m_stateSpy->isEmpty());
    const QList<QJsonObject> passed = eventsNamed(newEvents(), "watch_check_passed");
    int outvoted = 0;
    for (const QJsonObject &check : passed)
        outvoted += check.value("failed_probes").toInt() == 1 ? 1 : 0;
    QVERIFY2(outvoted >= 5, qPrintable(QString::number(outvoted)));
    QVERIFY(eventsNamed(newEvents(), "watch_check_failed").isEmpty());
}

// The network changed or the machine woke up, and the node is fine: one probe, no restart.
void ConnectionRecoveryTest::healthyCheckProbesOnce()
{
    makeEngine();
    QVERIFY(connectTo(node(0)));
    const qint64 core = corePid();
    // Probe requests so far; the forced check must add exactly one.
    const int probes = m_node.responder().requestCount(QStringLiteral("/generate_204"));
    m_engine->checkNow(QStringLiteral("resumed"));
    QTRY_COMPARE_WITH_TIMEOUT(eventsNamed(newEvents(), "watch_check_passed").size(), 1, 10000);
    const QJsonObject passed = eventsNamed(newEvents(), "watch_check_passed").first();
    QCOMPARE(passed.value("reason").toString(), QStringLiteral("resumed"));
    // A healthy check stops after its first probe passes.
    QCOMPARE(passed.value("probes").toInt(), 1);
    QCOMPARE(m_node.responder().requestCount(QStringLiteral("/generate_204")), probes + 1);
    QVERIFY(m_startedSpy->isEmpty());
    QCOMPARE(corePid(), core);
    QVERIFY(m_stateSpy->isEmpty());
}

QTEST_GUILESS_MAIN(ConnectionRecoveryTest)
#include "tst_connectionrecovery.moc"
