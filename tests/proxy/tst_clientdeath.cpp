// The client is killed with SIGKILL while connected: the core must not outlive it, the
// watcher it started puts the user's proxy back without any new client start, and the
// next engine cleans up what is left. A client that disconnects or exits normally leaves
// no watcher behind.
#include "enginetesting.h"

#include "log/eventlog.h"
#include "proxy/proxyhelper.h"
#include "proxy/proxysettingsfixture.h"
#include "support/childprocess.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <sys/wait.h>

class ClientDeathTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void coreDiesWithClientAndNextEngineCleansUp();
    void watcherRestoresTheProxyOfAKilledClient();
    void noWatcherOutlivesTheConnection_data();
    void noWatcherOutlivesTheConnection();

private:
    // Starts the driver and waits until it reports the connection.
    bool startConnectedDriver(bool manageSystemProxy);
    // The driver's core, found among its children by its program.
    qint64 driverCore() const;
    QString recoveryFile() const { return dataDirectory() + QStringLiteral("/proxy-recovery.json"); }
    // The events `name` that process `pid` wrote to the clients' log.
    QList<QJsonObject> clientEvents(const QString &name, qint64 pid) const;

    QTemporaryDir m_home;
    QProcessEnvironment m_environment;
    LocalTestNode m_node;
    QStringList m_userSettings;
    std::unique_ptr<ChildProcess> m_driver;
};

void ClientDeathTest::initTestCase()
{
    VERIFY_REAL_CORE();
    QVERIFY2(QFileInfo(clientProgramPath()).isExecutable(), "the client is the watcher: build it too");
    // The orphaned core and watcher are handed to this process instead of init, which in
    // a container may never reap them.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    QVERIFY(m_home.isValid());
    QVERIFY(isolateProxySettings(m_home.path()));
    m_environment = proxySettingsEnvironment(m_home.path());
    QVERIFY(initEventLog(m_home.filePath(QStringLiteral("test-logs"))));
    QString error;
    QVERIFY2(m_node.start(&error), qPrintable(error));
    useOnlyTestRoots(m_node.certificates());
}

void ClientDeathTest::init()
{
    // A proxy of the user's own, which must come back exactly.
    resetProxySettings();
    QVERIFY(setProxyKey("", "mode", "'manual'"));
    QVERIFY(setProxyKey("http", "host", "'user.example'"));
    QVERIFY(setProxyKey("http", "port", "3128"));
    m_userSettings = listProxySettings(m_environment);
}

void ClientDeathTest::cleanup()
{
    if (m_driver && m_driver->state() != QProcess::NotRunning) {
        m_driver->kill();
        m_driver->waitForFinished();
    }
    m_driver.reset();
    // Orphans handed to this process.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

bool ClientDeathTest::startConnectedDriver(bool manageSystemProxy)
{
    QJsonArray probeUrls;
    for (const QUrl &url : m_node.probeUrls())
        probeUrls.append(url.toString());
    const QJsonObject settings{{"core", coreBinaryPath()},
                               {"port", freeLocalPort()},
                               {"manage_system_proxy", manageSystemProxy},
                               {"certificate", m_node.certificates().caCertificatePath()},
                               {"probe_urls", probeUrls},
                               {"node", m_node.server().nodeObject(1)}};
    const QString settingsPath = m_home.filePath(QStringLiteral("driver.json"));
    QFile file(settingsPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(QJsonDocument(settings).toJson());
    file.close();

    m_driver = std::make_unique<ChildProcess>();
    m_driver->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    m_driver->start(QStringLiteral(ENGINE_DRIVER_PATH), {settingsPath});
    if (!m_driver->waitForStarted())
        return false;
    ChildProcess *driver = m_driver.get();
    return QTest::qWaitFor([driver] { return driver->canReadLine() || driver->state() == QProcess::NotRunning; }, 30000)
        && m_driver->readLine().trimmed() == "connected";
}

QList<QJsonObject> ClientDeathTest::clientEvents(const QString &name, qint64 pid) const
{
    QList<QJsonObject> events;
    for (const QJsonObject &event : eventsNamed(readEvents(dataDirectory() + QStringLiteral("/logs")), name)) {
        if (event.value(QStringLiteral("pid")).toDouble() == double(pid))
            events.append(event);
    }
    return events;
}

qint64 ClientDeathTest::driverCore() const
{
    for (qint64 child : childProcesses(m_driver->processId())) {
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(child)).symLinkTarget() == QFileInfo(coreBinaryPath()).canonicalFilePath())
            return child;
    }
    return 0;
}

// Without the system proxy there is nothing to watch: the next engine cleans up.
void ClientDeathTest::coreDiesWithClientAndNextEngineCleansUp()
{
    QVERIFY(startConnectedDriver(false));
    const qint64 core = driverCore();
    QVERIFY(core > 0);
    QCOMPARE(childProcesses(m_driver->processId()).size(), 1);
    // Should the test fail, the core must not outlive it either.
    const auto killCore = qScopeGuard([core] {
        if (!processEnded(core))
            ::kill(pid_t(core), SIGKILL);
        ::waitpid(pid_t(core), nullptr, 0);
    });
    QCOMPARE(engineDirectories().size(), 1);
    QVERIFY(!QFile::exists(recoveryFile()));
    QCOMPARE(listProxySettings(m_environment), m_userSettings);

    // The core ends because its client did; how fast is a matter for benchmarks.
    QCOMPARE(::kill(pid_t(m_driver->processId()), SIGKILL), 0);
    QVERIFY(QTest::qWaitFor([core] { return processEnded(core); }, 30000));
    QTRY_COMPARE(m_driver->state(), QProcess::NotRunning);

    // What the dead client left: its engine directory. The next engine removes it.
    QCOMPARE(engineDirectories().size(), 1);
    {
        ProxyHelper::Options options;
        options.corePath = coreBinaryPath();
        options.manageSystemProxy = false;
        ProxyHelper next(options);
        QVERIFY(engineDirectories().isEmpty());
    }
}

void ClientDeathTest::watcherRestoresTheProxyOfAKilledClient()
{
    QVERIFY(startConnectedDriver(true));
    const qint64 driver = m_driver->processId();
    const qint64 core = driverCore();
    QVERIFY(core > 0);
    const auto killCore = qScopeGuard([core] {
        if (!processEnded(core))
            ::kill(pid_t(core), SIGKILL);
        ::waitpid(pid_t(core), nullptr, 0);
    });
    const QList<qint64> watchers = watcherProcesses(driver);
    QCOMPARE(watchers.size(), 1);
    QVERIFY(QFile::exists(recoveryFile()));
    QVERIFY(listProxySettings(m_environment) != m_userSettings);

    QCOMPARE(::kill(pid_t(driver), SIGKILL), 0);
    QTRY_COMPARE(m_driver->state(), QProcess::NotRunning);

    // Nobody starts a client: the watcher alone puts everything back and goes.
    QTRY_COMPARE_WITH_TIMEOUT(listProxySettings(m_environment), m_userSettings, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(processEnded(watchers.first()), 30000);
    QVERIFY(!QFile::exists(recoveryFile()));
    QVERIFY(engineDirectories().isEmpty());
    QVERIFY(processEnded(core));

    const QList<QJsonObject> recovery = clientEvents("proxy_watcher_recovery", watchers.first());
    QCOMPARE(recovery.size(), 1);
    QCOMPARE(recovery[0].value("success"), QJsonValue(true));
    QCOMPARE(recovery[0].value("message"), QJsonValue(""));
    const QList<QJsonObject> restored = clientEvents("system_proxy_recovery", watchers.first());
    QCOMPARE(restored.size(), 1);
    QCOMPARE(restored[0].value("restored"), QJsonValue(true));
}

void ClientDeathTest::noWatcherOutlivesTheConnection_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("disconnect") << QByteArray("disconnect");
    QTest::newRow("exit") << QByteArray("quit");
}

void ClientDeathTest::noWatcherOutlivesTheConnection()
{
    QFETCH(QByteArray, command);
    QVERIFY(startConnectedDriver(true));
    const qint64 driver = m_driver->processId();
    const QList<qint64> watchers = watcherProcesses(driver);
    QCOMPARE(watchers.size(), 1);
    // Up and listening for the client's request to go.
    QTRY_VERIFY_WITH_TIMEOUT(!clientEvents("proxy_watcher_started", watchers.first()).isEmpty(), 30000);

    m_driver->write(command + '\n');
    if (command == "quit") {
        QVERIFY(m_driver->waitForFinished(30000));
        QCOMPARE(m_driver->exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_driver->exitCode(), 0);
    } else {
        ChildProcess *process = m_driver.get();
        QVERIFY(QTest::qWaitFor([process] { return process->canReadLine(); }, 30000));
        QCOMPARE(m_driver->readLine().trimmed(), QByteArray("disconnected"));
    }
    // The release waits for the watcher: it is gone by the time the client goes on.
    QVERIFY(processEnded(watchers.first()));
    QVERIFY(watcherProcesses(driver).isEmpty());
    QCOMPARE(listProxySettings(m_environment), m_userSettings);
    QVERIFY(!QFile::exists(recoveryFile()));

    QCOMPARE(clientEvents("proxy_watcher_ended", watchers.first()).size(), 1);
    QVERIFY(clientEvents("proxy_watcher_recovery", watchers.first()).isEmpty());
    QVERIFY(clientEvents("system_proxy_recovery", watchers.first()).isEmpty());
}

QTEST_GUILESS_MAIN(ClientDeathTest)
#include "tst_clientdeath.moc"
