// The engine and the system proxy, against the real core, a real trojan server and the
// real GSettings store in a private keyfile.
#include "enginetesting.h"

#include "log/eventlog.h"
#include "proxy/processstamp.h"
#include "proxy/proxyhelper.h"
#include "proxy/proxysettingsfixture.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

// Runs against the real core, a local trojan server and GSettings kept in a private keyfile under
// m_home; each test ends with the user's settings restored and no engine directory left.
class EngineSystemProxyTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void appliedWhileConnectedAndRestoredOnDisconnect();
    void switchKeepsProxyApplied();
    void failedProbesLeaveProxyUntouched();
    void coreDeathRestoresProxy();
    void destructionRestoresProxy();
    void applyRefusedWhileAnotherClientOwnsProxy();
    void restoreFailureAtDisconnectIsReported_data();
    void restoreFailureAtDisconnectIsReported();

private:
    std::unique_ptr<ProxyHelper> makeEngine(bool watchConnection = true);
    QList<QJsonObject> newEvents() const { return readEvents(m_logDirectory).mid(m_eventMark); }
    QString recoveryFile() const { return dataDirectory() + QStringLiteral("/proxy-recovery.json"); }
    QStringList settings() const { return listProxySettings(m_environment); }
    QStringList appliedSettings() const;
    qint64 corePid() const;

    QTemporaryDir m_home;
    // The environment that listProxySettings uses to read the private settings store.
    QProcessEnvironment m_environment;
    QString m_logDirectory;
    // Local server whose responder status codes decide whether the engine's probes pass.
    LocalTestNode m_node;
    int m_port = 0;
    int m_eventMark = 0;
    // Snapshot taken in init; every restore must reproduce it exactly.
    QStringList m_userSettings;
    // A path a test put a directory in to make a store or a removal fail.
    QString m_blockedPath;
};

void EngineSystemProxyTest::initTestCase()
{
    VERIFY_REAL_CORE();
    QVERIFY(m_home.isValid());
    QVERIFY(isolateProxySettings(m_home.path()));
    m_environment = proxySettingsEnvironment(m_home.path());
    m_logDirectory = m_home.filePath(QStringLiteral("logs"));
    QVERIFY(initEventLog(m_logDirectory));
    QString error;
    QVERIFY2(m_node.start(&error), qPrintable(error));
    useOnlyTestRoots(m_node.certificates());
}

void EngineSystemProxyTest::init()
{
    // The user's own settings: a configuration script.
    resetProxySettings();
    // Auto mode with a PAC URL differs from the manual mode the engine applies, so a restore is
    // visible as a change back.
    QVERIFY(setProxyKey("", "mode", "'auto'"));
    QVERIFY(setProxyKey("", "autoconfig-url", "'http://wpad.example/proxy.pac'"));
    m_userSettings = settings();
    QVERIFY(m_userSettings.contains("org.gnome.system.proxy mode 'auto'"));
    // Probe answers are reset each time because failedProbesLeaveProxyUntouched switches both to
    // 500.
    m_node.responder().setStatus(QStringLiteral("/generate_204"), 204);
    m_node.responder().setStatus(QStringLiteral("/cdn-cgi/trace"), 200);
    m_eventMark = readEvents(m_logDirectory).size();
}

void EngineSystemProxyTest::cleanup()
{
    // Removes the directory a test put in place of the keyfile or the recovery file.
    if (!m_blockedPath.isEmpty())
        QDir(m_blockedPath).removeRecursively();
    m_blockedPath.clear();
    // Drops any leftover recovery file so the next engine does not find a pending recovery.
    QFile::remove(recoveryFile());
    QVERIFY(engineDirectories().isEmpty());
}

std::unique_ptr<ProxyHelper> EngineSystemProxyTest::makeEngine(bool watchConnection)
{
    // Stored so tests can compare the applied http port against it.
    m_port = freeLocalPort();
    ProxyHelper::Options options = localNodeOptions(m_node, m_port, true);
    options.watchConnection = watchConnection;
    return std::make_unique<ProxyHelper>(options);
}

QStringList EngineSystemProxyTest::appliedSettings() const
{
    QStringList lines = settings();
    // Keeps only mode, host and port lines of the proxy schema and its http child, for example
    // "org.gnome.system.proxy.http port 12345".
    return lines.filter(QRegularExpression(QStringLiteral("^org\\.gnome\\.system\\.proxy(\\.http)? (mode|host|port) ")));
}

qint64 EngineSystemProxyTest::corePid() const
{
    const QList<QJsonObject> started = eventsNamed(newEvents(), QStringLiteral("core_process_started"));
    // Returns the most recent core started since the mark, or 0 if none; child_pid is stored as a
    // JSON number, so it is read as a double.
    return started.isEmpty() ? 0 : qint64(started.last().value(QStringLiteral("child_pid")).toDouble());
}

void EngineSystemProxyTest::appliedWhileConnectedAndRestoredOnDisconnect()
{
    auto engine = makeEngine();
    engine->connectToNode(Node::fromJson(m_node.server().nodeObject(1)), false);
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);
    QCOMPARE(appliedSettings(), (QStringList{"org.gnome.system.proxy mode 'manual'",
                                             "org.gnome.system.proxy.http host '127.0.0.1'",
                                             QStringLiteral("org.gnome.system.proxy.http port %1").arg(m_port)}));
    // The recovery file exists for as long as the proxy is applied.
    QVERIFY(QFile::exists(recoveryFile()));
    const QList<QJsonObject> events = newEvents();
    QCOMPARE(eventsNamed(events, "system_proxy_applied").size(), 1);
    // Applied after the probe passed and before the connection is reported.
    const QStringList names = eventNames(events, {"core_output", "qt_message"});
    // Order: the last probe comes before the apply, and the apply comes before the final state
    // report.
    QVERIFY(names.lastIndexOf("proxy_probe") < names.indexOf("system_proxy_applied"));
    QVERIFY(names.indexOf("system_proxy_applied") < names.lastIndexOf("connection_state"));

    engine->disconnectFromNode();
    QTRY_COMPARE(engine->state(), ProxyHelper::Disconnected);
    // Disconnecting restores the user's exact settings and deletes the recovery file.
    QCOMPARE(settings(), m_userSettings);
    QVERIFY(!QFile::exists(recoveryFile()));
    const QJsonObject restored = eventsNamed(newEvents(), "system_proxy_restored").first();
    QCOMPARE(restored.value("restored"), QJsonValue(true));
}

void EngineSystemProxyTest::switchKeepsProxyApplied()
{
    auto engine = makeEngine();
    const QJsonObject node = m_node.server().nodeObject(1);
    engine->setNodes(parseNodes({node}));
    engine->connectToNode(Node::fromJson(node), false);
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);
    const QStringList applied = settings();
    // Re-marks the log so the checks below see only the switch's events.
    m_eventMark = readEvents(m_logDirectory).size();

    // Connecting again while connected is a switch: the state turns to Checking at once, and the
    // proxy stays applied throughout without a restore or a new apply.
    engine->connectToNode(Node::fromJson(node), false);
    QCOMPARE(engine->state(), ProxyHelper::Checking);
    QCOMPARE(settings(), applied);
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);
    QCOMPARE(settings(), applied);
    const QList<QJsonObject> events = newEvents();
    QCOMPARE(eventsNamed(events, "node_switch").size(), 1);
    QVERIFY(eventsNamed(events, "system_proxy_restored").isEmpty());
    QVERIFY(eventsNamed(events, "system_proxy_applied").isEmpty());
}

void EngineSystemProxyTest::failedProbesLeaveProxyUntouched()
{
    // Both probe endpoints fail, so the connection must fail before the proxy is touched.
    m_node.responder().setStatus(QStringLiteral("/generate_204"), 500);
    m_node.responder().setStatus(QStringLiteral("/cdn-cgi/trace"), 500);
    auto engine = makeEngine();
    QSignalSpy errorSpy(engine.get(), &ProxyHelper::errorOccurred);
    engine->connectToNode(Node::fromJson(m_node.server().nodeObject(1)), false);
    QVERIFY(errorSpy.wait(20000));
    QCOMPARE(errorSpy.at(0).at(0).toString(), QStringLiteral("无法通过该节点访问检测站点，系统代理未启用。请查看日志。"));
    QTRY_COMPARE(engine->state(), ProxyHelper::Failed);
    QCOMPARE(settings(), m_userSettings);
    QVERIFY(!QFile::exists(recoveryFile()));
    QVERIFY(eventsNamed(newEvents(), "system_proxy_applied").isEmpty());
}

// Unwatched, a core that dies ends the connection (recovery gives up the same way).
void EngineSystemProxyTest::coreDeathRestoresProxy()
{
    // Unwatched, so the core's death ends the connection without a restart attempt.
    auto engine = makeEngine(false);
    QSignalSpy errorSpy(engine.get(), &ProxyHelper::errorOccurred);
    engine->connectToNode(Node::fromJson(m_node.server().nodeObject(1)), false);
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);
    QVERIFY(settings() != m_userSettings);
    QVERIFY(corePid() > 0);
    // SIGKILL gives the core no chance to clean up; the engine alone must restore the settings.
    QCOMPARE(::kill(pid_t(corePid()), SIGKILL), 0);

    QVERIFY(errorSpy.wait(10000));
    QCOMPARE(errorSpy.at(0).at(0).toString(), QStringLiteral("代理内核已退出，系统代理已恢复。"));
    QCOMPARE(engine->state(), ProxyHelper::Failed);
    QCOMPARE(settings(), m_userSettings);
    QVERIFY(!QFile::exists(recoveryFile()));
}

void EngineSystemProxyTest::destructionRestoresProxy()
{
    auto engine = makeEngine();
    engine->connectToNode(Node::fromJson(m_node.server().nodeObject(1)), false);
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);
    // Read before destruction so the check below can confirm the core did not outlive its engine.
    const qint64 core = corePid();
    QSignalSpy stateSpy(engine.get(), &ProxyHelper::stateChanged);
    engine.reset();
    // The spy starts after Connected, so only emissions from the destructor could land in it.
    QVERIFY(stateSpy.isEmpty()); // nothing reaches receivers from the destructor
    QVERIFY(processEnded(core));
    QCOMPARE(settings(), m_userSettings);
    QVERIFY(!QFile::exists(recoveryFile()));
    // The shutdown is still written to the event log.
    const QList<QJsonObject> states = eventsNamed(newEvents(), "connection_state");
    QCOMPARE(states.last().value("state").toString(), QStringLiteral("Disconnected"));
}

void EngineSystemProxyTest::applyRefusedWhileAnotherClientOwnsProxy()
{
    // A recovery file owned by a live process (this one) cannot be recovered, so the
    // engine may not take the proxy over.
    const qint64 self = QCoreApplication::applicationPid();
    // A record whose owner pid and start stamp match this live process, so it counts as held by
    // another client.
    const QJsonObject snapshot{{"flags", 1}, {"server", ""}, {"bypass", ""}, {"pac", ""}};
    const QJsonObject record{{"original", snapshot}, {"applied", snapshot}, {"owner_pid", double(self)},
                             {"owner_start", processStartStamp(self)}};
    QVERIFY(QDir().mkpath(dataDirectory()));
    QFile file(recoveryFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    file.close();

    auto engine = makeEngine();
    // The pending recovery is noticed as soon as the engine is constructed.
    QCOMPARE(eventsNamed(newEvents(), "proxy_recovery_pending").size(), 1);
    QSignalSpy errorSpy(engine.get(), &ProxyHelper::errorOccurred);
    engine->connectToNode(Node::fromJson(m_node.server().nodeObject(1)), false);
    QVERIFY(errorSpy.wait(20000));
    // The apply is refused once the probes pass: the connection fails and the user's settings stay
    // as they were.
    QCOMPARE(errorSpy.at(0).at(0).toString(), QStringLiteral("无法设置系统代理，连接已取消。"));
    QTRY_COMPARE(engine->state(), ProxyHelper::Failed);
    const QJsonObject refused = eventsNamed(newEvents(), "system_proxy_apply_failed").first();
    QCOMPARE(refused.value("message").toString(), QStringLiteral("Another Brallenvox connection still owns the system proxy"));
    QCOMPARE(settings(), m_userSettings);
}

void EngineSystemProxyTest::restoreFailureAtDisconnectIsReported_data()
{
    // blocked picks which path becomes a directory; settingsRestored says whether the settings
    // must still equal the user's.
    QTest::addColumn<QString>("blocked");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("settingsRestored");
    // The keyfile's place taken by a directory: the store takes the write but cannot keep it.
    QTest::newRow("settings store cannot keep the change")
        << "keyfile" << "Cannot write system proxy (the settings store did not keep the change)"
        << false;
    // The settings restore works, but deleting the recovery file hits a non-empty directory.
    QTest::newRow("recovery file cannot be removed")
        << "recovery file" << "Proxy restored but recovery file could not be removed" << true;
}

// The user must learn why the connection ended in a failure while the proxy may still
// point at a port nobody listens on.
void EngineSystemProxyTest::restoreFailureAtDisconnectIsReported()
{
    QFETCH(QString, blocked);
    QFETCH(QString, error);
    QFETCH(bool, settingsRestored);

    auto engine = makeEngine();
    engine->connectToNode(Node::fromJson(m_node.server().nodeObject(1)), false);
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 20000);
    // The private keyfile lives under m_home's config/glib-2.0/settings.
    m_blockedPath = blocked == "keyfile" ? m_home.filePath("config/glib-2.0/settings/keyfile") : recoveryFile();
    QVERIFY(QFile::remove(m_blockedPath));
    // A child entry makes the directory non-empty, so it cannot be removed or written over as a
    // file.
    QVERIFY(QDir().mkpath(m_blockedPath + "/blocker"));
    QSignalSpy errorSpy(engine.get(), &ProxyHelper::errorOccurred);

    // The release runs before the store could notice that its file changed.
    engine->disconnectFromNode();
    // A failed release ends in Failed rather than Disconnected, with exactly one error that
    // matches the logged message.
    QTRY_COMPARE(engine->state(), ProxyHelper::Failed);
    QCOMPARE(errorSpy.size(), 1);
    QCOMPARE(errorSpy.at(0).at(0).toString(), error);
    const QList<QJsonObject> failed = eventsNamed(newEvents(), "system_proxy_restore_failed");
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0].value("message").toString(), error);
    if (settingsRestored)
        QCOMPARE(settings(), m_userSettings);

    // Unblocks the path before destruction so the engine can finish its cleanup and leave no
    // recovery file behind.
    QVERIFY(QDir(m_blockedPath).removeRecursively());
    engine.reset();
    QVERIFY(!QFile::exists(recoveryFile()));
}

QTEST_GUILESS_MAIN(EngineSystemProxyTest)
#include "tst_enginesystemproxy.moc"
