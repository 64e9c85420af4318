// The client is killed with SIGKILL while connected: the core must not outlive it, and
// the next engine cleans up what the dead client left behind.
#include "enginetesting.h"

#include "log/eventlog.h"
#include "proxy/proxyhelper.h"
#include "proxy/proxysettingsfixture.h"
#include "support/childprocess.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>

class ClientDeathTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void coreDiesWithClientAndNextEngineCleansUp_data();
    void coreDiesWithClientAndNextEngineCleansUp();

private:
    QTemporaryDir m_home;
    QProcessEnvironment m_environment;
    LocalTestNode m_node;
};

void ClientDeathTest::initTestCase()
{
    QVERIFY2(QFileInfo(coreBinaryPath()).isExecutable(),
             qPrintable(QStringLiteral("the real core is missing at %1: build with scripts/build.sh").arg(coreBinaryPath())));
    // The orphaned core is handed to this process instead of init, which in a container
    // may never reap it.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    QVERIFY(m_home.isValid());
    QVERIFY(isolateProxySettings(m_home.path()));
    m_environment = proxySettingsEnvironment(m_home.path());
    QVERIFY(initEventLog(m_home.filePath(QStringLiteral("test-logs"))));
    QString error;
    QVERIFY2(m_node.start(&error), qPrintable(error));
    useOnlyTestRoots(m_node.certificates());
}

void ClientDeathTest::coreDiesWithClientAndNextEngineCleansUp_data()
{
    QTest::addColumn<bool>("manageSystemProxy");
    QTest::newRow("without system proxy") << false;
    QTest::newRow("with system proxy") << true;
}

void ClientDeathTest::coreDiesWithClientAndNextEngineCleansUp()
{
    QFETCH(bool, manageSystemProxy);
    resetProxySettings();
    QVERIFY(setProxyKey("", "mode", "'none'"));
    const QStringList userSettings = listProxySettings(m_environment);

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
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(settings).toJson());
    file.close();

    ChildProcess driver;
    driver.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    driver.start(QStringLiteral(ENGINE_DRIVER_PATH), {settingsPath});
    QVERIFY(driver.waitForStarted());
    QVERIFY(QTest::qWaitFor([&driver] { return driver.canReadLine() || driver.state() == QProcess::NotRunning; }, 30000));
    QCOMPARE(driver.readLine().trimmed(), QByteArray("connected"));

    const QList<qint64> cores = childProcesses(driver.processId());
    QCOMPARE(cores.size(), 1);
    const qint64 core = cores.first();
    // Should the test fail, the core must not outlive it either.
    const auto killCore = qScopeGuard([core] {
        if (!processEnded(core))
            ::kill(pid_t(core), SIGKILL);
        ::waitpid(pid_t(core), nullptr, 0);
    });
    QCOMPARE(engineDirectories().size(), 1);
    QCOMPARE(QFile::exists(dataDirectory() + QStringLiteral("/proxy-recovery.json")), manageSystemProxy);
    QCOMPARE(listProxySettings(m_environment) != userSettings, manageSystemProxy);

    // The core ends because its client did; how fast is a matter for benchmarks.
    QCOMPARE(::kill(pid_t(driver.processId()), SIGKILL), 0);
    QVERIFY(QTest::qWaitFor([core] { return processEnded(core); }, 30000));
    QTRY_COMPARE(driver.state(), QProcess::NotRunning);

    // What the dead client left: its engine directory, and the changed proxy with its
    // recovery file. The next engine removes both.
    QCOMPARE(engineDirectories().size(), 1);
    {
        ProxyHelper::Options options;
        options.corePath = coreBinaryPath();
        options.manageSystemProxy = manageSystemProxy;
        ProxyHelper next(options);
        QVERIFY(engineDirectories().isEmpty());
        QVERIFY(!QFile::exists(dataDirectory() + QStringLiteral("/proxy-recovery.json")));
        QCOMPARE(listProxySettings(m_environment), userSettings);
    }
}

QTEST_GUILESS_MAIN(ClientDeathTest)
#include "tst_clientdeath.moc"
