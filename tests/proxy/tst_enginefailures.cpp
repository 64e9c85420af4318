// The engine's failure paths that the real core cannot show on cue, driven by the fake core.
#include "enginetesting.h"

#include "log/eventlog.h"
#include "proxy/proxyhelper.h"
#include "support/testenvironment.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {


// Per-id name, address and password; the password "fake-password-<id>" is the text rejectedCheck
// expects to see redacted.
QJsonObject fakeNode(qint64 id)
{
    return {{"id", id}, {"servernameCN", QStringLiteral("节点%1").arg(id)}, {"isValid", 1},
            {"remoteAddr", QStringLiteral("node%1.test").arg(id)}, {"remotePort", 443},
            {"password", QStringLiteral("fake-password-%1").arg(id)}, {"sni", "node.test"}};
}


} // namespace

class EngineFailuresTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void emptyNode();
    void rejectedCheck();
    void coreThatCannotStart();
    void coreExitsWhileConnected_data();
    void coreExitsWhileConnected();
    void listenerNeverOpens();
    void passedCheckIsDroppedAfterStop();
    void switchFailure_data();
    void switchFailure();
    void engineInWorkerThreadCannotProtectCore();

private:
    std::unique_ptr<ProxyHelper> makeEngine(const QJsonObject &cue, int startTimeoutMs = 20000);
    // Only events logged after init recorded m_eventMark, so each test reads just its own.
    QList<QJsonObject> newEvents() const { return readEvents(m_logDirectory).mid(m_eventMark); }
    bool connectFake(ProxyHelper *engine, const QJsonObject &node);

    QTemporaryDir m_root;
    QString m_logDirectory;
    // Recreated in init and released in cleanup, so every test runs its own fake core copy
    // together with its cue and call-log files.
    std::unique_ptr<QTemporaryDir> m_coreDirectory;
    QString m_corePath;
    int m_eventMark = 0;
};

void EngineFailuresTest::initTestCase()
{
    QVERIFY(m_root.isValid());
    isolateUserDirectories(m_root.path());
    m_logDirectory = m_root.filePath(QStringLiteral("logs"));
    QVERIFY(initEventLog(m_logDirectory));
}

void EngineFailuresTest::init()
{
    m_coreDirectory = std::make_unique<QTemporaryDir>();
    QVERIFY(m_coreDirectory->isValid());
    // A fresh copy per test keeps permission changes such as those in coreThatCannotStart from
    // reaching later tests.
    m_corePath = installCoreCopy(fakeCoreProgram(), m_coreDirectory->filePath(QStringLiteral("core")));
    QVERIFY(!m_corePath.isEmpty());
    // Later reads through newEvents() start after this count.
    m_eventMark = readEvents(m_logDirectory).size();
}

void EngineFailuresTest::cleanup()
{
    // Whatever the test did, no engine directory may outlive its engine.
    QVERIFY(engineDirectories().isEmpty());
    // Runs after the directory check, so the fake core copy is deleted only once the engine has
    // cleaned up.
    m_coreDirectory.reset();
}

std::unique_ptr<ProxyHelper> EngineFailuresTest::makeEngine(const QJsonObject &cue, int startTimeoutMs)
{
    // The cue must be written before the engine exists; if writing fails, a null engine is
    // returned.
    if (!writeFakeCoreCue(m_corePath, cue))
        return nullptr;
    ProxyHelper::Options options;
    options.corePath = m_corePath;
    options.localPort = freeLocalPort();
    options.manageSystemProxy = false;
    options.probeUrls = {QUrl(QStringLiteral("http://probe.test/generate_204"))};
    options.startTimeoutMs = startTimeoutMs;
    // A core that fails on cue would fail again each time recovery restarted it; recovery
    // is tested against the real core.
    options.watchConnection = false;
    return std::make_unique<ProxyHelper>(options);
}

bool EngineFailuresTest::connectFake(ProxyHelper *engine, const QJsonObject &node)
{
    engine->connectToNode(Node::fromJson(node), false);
    // Waits up to 15 s for either Connected or Failed; a timeout and a failure both make this
    // return false.
    const bool settled = QTest::qWaitFor(
        [engine] { return engine->state() == ProxyHelper::Connected || engine->state() == ProxyHelper::Failed; }, 15000);
    return settled && engine->state() == ProxyHelper::Connected;
}

void EngineFailuresTest::emptyNode()
{
    // An empty cue leaves the fake core on its default behaviour, where the check passes and the
    // run starts.
    auto engine = makeEngine({});
    QSignalSpy stateSpy(engine.get(), &ProxyHelper::stateChanged);
    QSignalSpy errorSpy(engine.get(), &ProxyHelper::errorOccurred);
    // A default Node is refused synchronously: no waiting is needed before the checks below, and
    // no engine directory or config file is created.
    engine->connectToNode(Node(), false);

    QCOMPARE(states(stateSpy), QList<ProxyHelper::State>{ProxyHelper::Failed});
    QCOMPARE(errorSpy.size(), 1);
    QCOMPARE(errorSpy.at(0).at(0).toString(), QStringLiteral("没有可用节点。"));
    QCOMPARE(eventNames(newEvents(), kNoisyEvents), (QStringList{"connection_failed", "connection_state"}));
    // Either no runtime folder was ever created, or it holds no engine directory.
    QVERIFY(!QFileInfo::exists(EngineDirectory::runtimeFolder()) || engineDirectories().isEmpty());
    QVERIFY(engine->configPath().isEmpty());
}

void EngineFailuresTest::rejectedCheck()
{
    // The second line names the node's password, which never reaches the log.
    auto engine = makeEngine({{"check", QJsonObject{{"exit_code", 1},
                                                    {"output", "first problem\r\n\nno user fake-password-1 here\n"}}}});
    // The check output is split at CRLF and the blank line is dropped, giving exactly the two
    // core_output events expected below.
    QSignalSpy stateSpy(engine.get(), &ProxyHelper::stateChanged);
    QSignalSpy errorSpy(engine.get(), &ProxyHelper::errorOccurred);
    QSignalSpy logSpy(engine.get(), &ProxyHelper::logMessage);
    engine->connectToNode(Node::fromJson(fakeNode(1)), false);
    QVERIFY(errorSpy.wait(10000));

    QCOMPARE(errorSpy.at(0).at(0).toString(), QStringLiteral("代理配置校验失败，请查看日志。"));
    QCOMPARE(states(stateSpy), (QList<ProxyHelper::State>{ProxyHelper::Starting, ProxyHelper::Failed}));
    const QList<QJsonObject> events = newEvents();
    // The check's output is logged before its exit, and the failure is logged after it; qt_message
    // is left out of the comparison.
    QCOMPARE(eventNames(events, {"qt_message"}),
             (QStringList{"core_verified", "connection_requested", "connection_state", "core_output", "core_output",
                          "core_process_exited", "connection_failed", "connection_state"}));
    const QList<QJsonObject> output = eventsNamed(events, "core_output");
    QCOMPARE(output.at(0).value("message").toString(), QStringLiteral("first problem"));
    // The node's password is replaced in the event log and in logMessage alike.
    QCOMPARE(output.at(1).value("message").toString(), QStringLiteral("no user [redacted] here"));
    const QJsonObject exited = eventsNamed(events, "core_process_exited").first();
    // configuration_check true marks this exit as the check run, not the proxy run.
    QCOMPARE(exited.value("configuration_check"), QJsonValue(true));
    QCOMPARE(exited.value("exit_code").toInt(), 1);
    QCOMPARE(exited.value("expected_stop"), QJsonValue(false));

    QStringList coreLines;
    // Level 3 picks out the core's own lines, which must match the redacted event-log text.
    for (const QList<QVariant> &message : logSpy) {
        if (message.at(1).toInt() == 3)
            coreLines.append(message.at(0).toString());
    }
    QCOMPARE(coreLines, (QStringList{"first problem", "no user [redacted] here"}));
    QVERIFY(engine->configPath().isEmpty());
}

void EngineFailuresTest::coreThatCannotStart()
{
    // Without execute permission the start fails, and no output or exit follows.
    QVERIFY(QFile::setPermissions(m_corePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    auto engine = makeEngine({});
    QSignalSpy errorSpy(engine.get(), &ProxyHelper::errorOccurred);
    engine->connectToNode(Node::fromJson(fakeNode(1)), false);
    QVERIFY(errorSpy.wait(10000));
    QCOMPARE(errorSpy.at(0).at(0).toString(), QStringLiteral("无法启动代理内核，请查看日志。"));
    QCOMPARE(engine->state(), ProxyHelper::Failed);
    const QList<QJsonObject> errors = eventsNamed(newEvents(), "core_process_error");
    QCOMPARE(errors.size(), 1);
    // Error 0 is QProcess::FailedToStart.
    QCOMPARE(errors.first().value("error").toInt(), 0);
}

void EngineFailuresTest::coreExitsWhileConnected_data()
{
    // crash makes the fake core end abnormally; otherwise it exits normally with exitCode.
    QTest::addColumn<bool>("crash");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("crash") << true << 0;
    QTest::newRow("clean exit") << false << 0;
    QTest::newRow("exit code 3") << false << 3;
}

void EngineFailuresTest::coreExitsWhileConnected()
{
    QFETCH(bool, crash);
    QFETCH(int, exitCode);
    // An unfinished line is logged once the line ends.
    auto engine = makeEngine({{"run", QJsonObject{{"exit_on_cue", true}, {"crash", crash}, {"exit_code", exitCode},
                                                  {"unterminated_bytes", 100000}}}});
    // The run stays up until cueFakeCoreExit, then leaves 100000 bytes without a line end and
    // exits.
    QSignalSpy stateSpy(engine.get(), &ProxyHelper::stateChanged);
    QSignalSpy errorSpy(engine.get(), &ProxyHelper::errorOccurred);
    QSignalSpy logSpy(engine.get(), &ProxyHelper::logMessage);
    QVERIFY(connectFake(engine.get(), fakeNode(1)));
    QVERIFY(errorSpy.isEmpty());
    // Only now does the fake core exit; no error was reported while it was connected.
    QVERIFY(cueFakeCoreExit(m_corePath));
    QVERIFY(errorSpy.wait(10000));

    QCOMPARE(errorSpy.at(0).at(0).toString(), QStringLiteral("代理内核已退出，系统代理已恢复。"));
    // With watching off, the exit goes straight from Connected to Failed with no restart.
    QCOMPARE(states(stateSpy), (QList<ProxyHelper::State>{ProxyHelper::Starting, ProxyHelper::Checking,
                                                          ProxyHelper::Connected, ProxyHelper::Failed}));
    const QJsonObject exited = eventsNamed(newEvents(), "core_process_exited").last();
    QCOMPARE(exited.value("configuration_check"), QJsonValue(false));
    QCOMPARE(exited.value("expected_stop"), QJsonValue(false));
    // exit_status follows QProcess::ExitStatus, where 1 is CrashExit and 0 is NormalExit.
    QCOMPARE(exited.value("exit_status").toInt(), crash ? 1 : 0);
    // An exit code is compared only for a normal exit.
    if (!crash)
        QCOMPARE(exited.value("exit_code").toInt(), exitCode);

    QString lastLine;
    for (const QList<QVariant> &message : logSpy) {
        if (message.at(1).toInt() == 3)
            lastLine = message.at(0).toString();
    }
    // How much of the unfinished line is kept is CoreOutput's to bound (tst_coreoutput).
    QVERIFY(lastLine.startsWith(QStringLiteral("uuuu")));
}

void EngineFailuresTest::listenerNeverOpens()
{
    // The listener never opens, and 1500 ms keeps the start time-out well inside the 10 s wait.
    auto engine = makeEngine({{"run", QJsonObject{{"listen", false}}}}, 1500);
    QSignalSpy stateSpy(engine.get(), &ProxyHelper::stateChanged);
    QSignalSpy errorSpy(engine.get(), &ProxyHelper::errorOccurred);
    engine->connectToNode(Node::fromJson(fakeNode(1)), false);
    QVERIFY(errorSpy.wait(10000));
    QCOMPARE(errorSpy.at(0).at(0).toString(), QStringLiteral("代理启动或连接检测超时，请查看日志。"));
    QTRY_COMPARE(engine->state(), ProxyHelper::Failed);
    // On time-out the engine stops the core itself, so Stopping comes before Failed and the exit
    // is logged as expected.
    QCOMPARE(states(stateSpy), (QList<ProxyHelper::State>{ProxyHelper::Starting, ProxyHelper::Stopping, ProxyHelper::Failed}));
    const QList<QJsonObject> events = newEvents();
    QVERIFY(eventsNamed(events, "core_listener_ready").isEmpty());
    QCOMPARE(eventsNamed(events, "core_process_exited").last().value("expected_stop"), QJsonValue(true));
}

void EngineFailuresTest::passedCheckIsDroppedAfterStop()
{
    auto engine = makeEngine({});
    // Disconnect at the moment the passed check is reported: the run it would start next
    // must never begin.
    connect(engine.get(), &ProxyHelper::logMessage, engine.get(), [&engine](const QString &message, int level) {
        if (level == 1 && message.startsWith(QStringLiteral("core_process_exited ")))
            engine->disconnectFromNode();
    });
    QSignalSpy stateSpy(engine.get(), &ProxyHelper::stateChanged);
    engine->connectToNode(Node::fromJson(fakeNode(1)), false);
    QTRY_COMPARE(engine->state(), ProxyHelper::Disconnected);
    // Gives any queued run start a chance to happen before the call log is inspected.
    QTest::qWait(300);
    QCOMPARE(states(stateSpy), (QList<ProxyHelper::State>{ProxyHelper::Starting, ProxyHelper::Disconnected}));
    // The fake core records each invocation in this file next to itself; no "run " entry means the
    // proxy run never started.
    QFile calls(QFileInfo(m_corePath).absolutePath() + QStringLiteral("/fake-core-calls.log"));
    QVERIFY(calls.open(QIODevice::ReadOnly));
    QCOMPARE(calls.readAll().count("run "), 0);
}

void EngineFailuresTest::switchFailure_data()
{
    QTest::addColumn<QString>("controller");
    QTest::addColumn<int>("status");
    // The fake controller answers 200, answers 401, or stays silent; status 0 in node_switch means
    // no HTTP answer came.
    QTest::newRow("200 instead of 204") << "200" << 200;
    QTest::newRow("wrong secret") << "401" << 401;
    QTest::newRow("no answer") << "silent" << 0;
}

void EngineFailuresTest::switchFailure()
{
    QFETCH(QString, controller);
    QFETCH(int, status);
    auto engine = makeEngine({{"run", QJsonObject{{"controller", controller}}}});
    // With both nodes known, connecting to node 2 while connected is handled as a switch on the
    // running core.
    engine->setNodes(parseNodes({fakeNode(1), fakeNode(2)}));
    QVERIFY(connectFake(engine.get(), fakeNode(1)));

    QSignalSpy stateSpy(engine.get(), &ProxyHelper::stateChanged);
    QSignalSpy errorSpy(engine.get(), &ProxyHelper::errorOccurred);
    // Times the switch so the silent case can prove it waited.
    QElapsedTimer clock;
    clock.start();
    engine->connectToNode(Node::fromJson(fakeNode(2)), false);
    QVERIFY(errorSpy.wait(10000));
    QCOMPARE(errorSpy.at(0).at(0).toString(), QStringLiteral("无法切换线路，连接已断开，系统代理已恢复。"));
    QTRY_COMPARE(engine->state(), ProxyHelper::Failed);
    // The spy starts after the connection, so only the switch's states appear: Checking, then
    // Stopping, then Failed.
    QCOMPARE(states(stateSpy), (QList<ProxyHelper::State>{ProxyHelper::Checking, ProxyHelper::Stopping, ProxyHelper::Failed}));

    const QList<QJsonObject> events = newEvents();
    // The failed switch does not fall back to a fresh start.
    QCOMPARE(eventsNamed(events, "connection_requested").size(), 1); // no restart was tried
    QCOMPARE(eventsNamed(events, "node_switch_requested").size(), 1);
    const QJsonObject switched = eventsNamed(events, "node_switch").first();
    QCOMPARE(switched.value("status").toInt(), status);
    // Silence ends with the transfer time-out, which aborts the request (Qt's coarse
    // timers may end it up to 5 % early).
    if (controller == QStringLiteral("silent")) {
        QCOMPARE(switched.value("network_error").toInt(), int(QNetworkReply::OperationCanceledError));
        // The lower bound shows the request was ended by the time-out rather than failing at once.
        QVERIFY(clock.elapsed() >= 2800);
    }
}

void EngineFailuresTest::engineInWorkerThreadCannotProtectCore()
{
    // A core forked from a thread other than the main one could not be tied to the
    // client's lifetime, so the start is refused before anything runs.
    QString error;
    QThread worker;
    const QString corePath = m_corePath;
    // The fake core needs a cue file even though no core is expected to run.
    writeFakeCoreCue(m_corePath, {});
    worker.start();
    QObject context;
    // With context living in the worker, the lambda below runs on that thread.
    context.moveToThread(&worker);
    // BlockingQueuedConnection makes the main thread wait for the lambda. The engine is destroyed
    // when the lambda returns, so the refusal must be signalled within connectToNode.
    QMetaObject::invokeMethod(&context, [corePath, &error] {
        ProxyHelper::Options options;
        options.corePath = corePath;
        options.localPort = freeLocalPort();
        options.manageSystemProxy = false;
        ProxyHelper engine(options);
        // Sender and receiver share the worker thread, so the slot runs directly and writes error
        // before the lambda returns.
        QObject::connect(&engine, &ProxyHelper::errorOccurred, [&error](const QString &message) { error = message; });
        engine.connectToNode(Node::fromJson(fakeNode(1)), false);
    }, Qt::BlockingQueuedConnection);
    // The worker is stopped and joined before error is read.
    worker.quit();
    worker.wait();
    QCOMPARE(error, QStringLiteral("无法创建代理进程保护。"));
}

QTEST_GUILESS_MAIN(EngineFailuresTest)
#include "tst_enginefailures.moc"
