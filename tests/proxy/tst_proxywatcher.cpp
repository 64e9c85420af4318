// The watcher of a client's system proxy change, the client's "--watch-system-proxy"
// mode: what it does with a live owner, with an owner that is already gone and with a
// recovery file that no longer names its owner, and how it is started.
#include "enginetesting.h"

#include "log/eventlog.h"
#include "proxy/processstamp.h"
#include "proxy/proxyrecovery.h"
#include "proxy/proxysettingsfixture.h"
#include "proxy/systemproxy.h"
#include "support/testenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QJsonObject kApplied{{"flags", 3}, {"server", "127.0.0.1:45690"}, {"bypass", "<local>"}, {"pac", ""}};

// Fields 5 (process group), 6 (session) and 7 (controlling terminal) of /proc/<pid>/stat.
QList<qint64> groupSessionTerminal(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return {fields.value(2).toLongLong(), fields.value(3).toLongLong(), fields.value(4).toLongLong()};
}

// Where each open descriptor of `pid` leads.
QStringList descriptorTargets(qint64 pid)
{
    QStringList targets;
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &entry : descriptors.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name))
        targets.append(entry + QLatin1Char(' ') + QFile::symLinkTarget(descriptors.filePath(entry)));
    return targets;
}

} // namespace

class ProxyWatcherTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void liveOwnerIsLeftAlone();
    void watcherEndsWhenTheRecoveryFileIsGone();
    void watchWithNothingToWaitFor_data();
    void watchWithNothingToWaitFor();
    void malformedWatchTouchesNothing_data();
    void malformedWatchTouchesNothing();

private:
    QString recoveryFile() const { return dataDirectory() + QStringLiteral("/proxy-recovery.json"); }
    // The events process `pid` wrote to the clients' log.
    QList<QJsonObject> eventsOf(qint64 pid) const;
    // A recovery file as the client writes it, naming the run `pid`, `stamp`.
    bool writeRecoveryFile(qint64 pid, const QString &stamp) const;

    QTemporaryDir m_home;
    QProcessEnvironment m_environment;
    QStringList m_userSettings;
    QJsonObject m_userSnapshot;
};

void ProxyWatcherTest::initTestCase()
{
    QVERIFY2(QFileInfo(clientProgramPath()).isExecutable(), "the client is the watcher: build it");
    QVERIFY(m_home.isValid());
    QVERIFY(isolateProxySettings(m_home.path()));
    m_environment = proxySettingsEnvironment(m_home.path());
    QVERIFY(initEventLog(m_home.filePath(QStringLiteral("test-logs"))));
}

void ProxyWatcherTest::init()
{
    resetProxySettings();
    QVERIFY(setProxyKey("", "mode", "'manual'"));
    QVERIFY(setProxyKey("http", "host", "'user.example'"));
    QVERIFY(setProxyKey("http", "port", "3128"));
    m_userSettings = listProxySettings(m_environment);
    QVERIFY(readSystemProxy(&m_userSnapshot));
}

void ProxyWatcherTest::cleanup()
{
    QFile::remove(recoveryFile());
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

QList<QJsonObject> ProxyWatcherTest::eventsOf(qint64 pid) const
{
    QList<QJsonObject> events;
    for (const QJsonObject &event : readEvents(dataDirectory() + QStringLiteral("/logs"))) {
        if (event.value(QStringLiteral("pid")).toDouble() == double(pid))
            events.append(event);
    }
    return events;
}

bool ProxyWatcherTest::writeRecoveryFile(qint64 pid, const QString &stamp) const
{
    const QJsonObject record{{"original", m_userSnapshot}, {"applied", kApplied}, {"owner_pid", double(pid)},
                             {"owner_start", stamp}};
    QFile file(recoveryFile());
    return QDir().mkpath(dataDirectory()) && file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(QJsonDocument(record).toJson(QJsonDocument::Compact)) > 0;
}

// This test process owns the proxy: its watcher starts detached from everything of the
// client's, waits, and when asked to go leaves the proxy as it is.
void ProxyWatcherTest::liveOwnerIsLeftAlone()
{
    // A descriptor a careless start would hand on to the watcher.
    const QString leakPath = m_home.filePath(QStringLiteral("inheritable"));
    const int inheritable = ::open(QFile::encodeName(leakPath).constData(), O_CREAT | O_WRONLY, 0600);
    QVERIFY(inheritable >= 0);
    const auto closeInheritable = qScopeGuard([inheritable] { ::close(inheritable); });

    ProxyRecovery recovery;
    recovery.setWatcherProgram(clientProgramPath());
    QVERIFY(recovery.applySystemProxy(45691));
    const QStringList applied = listProxySettings(m_environment);
    QVERIFY(applied != m_userSettings);
    const QList<qint64> watchers = watcherProcesses(::getpid());
    QCOMPARE(watchers.size(), 1);
    const qint64 watcher = watchers.first();
    QTRY_VERIFY_WITH_TIMEOUT(!eventsNamed(eventsOf(watcher), "proxy_watcher_started").isEmpty(), 30000);
    QCOMPARE(eventsNamed(eventsOf(watcher), "proxy_watcher_started").first().value("owner_pid").toDouble(),
             double(::getpid()));

    // Its own session and group, no terminal, no descriptor of the client, not the
    // client's working directory.
    QCOMPARE(groupSessionTerminal(watcher), (QList<qint64>{watcher, watcher, 0}));
    const QStringList targets = descriptorTargets(watcher);
    QVERIFY2(targets.filter(leakPath).isEmpty(), qPrintable(targets.join(", ")));
    for (const char *standard : {"0 /dev/null", "1 /dev/null", "2 /dev/null"})
        QVERIFY2(targets.contains(QLatin1String(standard)), qPrintable(targets.join(", ")));
    QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(watcher)), QStringLiteral("/"));

    // The way the client asks it to go.
    QCOMPARE(::kill(pid_t(watcher), SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(processEnded(watcher), 30000);
    int status = 0;
    QCOMPARE(::waitpid(pid_t(watcher), &status, 0), pid_t(watcher));
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(eventNames(eventsOf(watcher)),
             (QStringList{"application_start", "tls_runtime", "proxy_watcher_started", "proxy_watcher_ended"}));
    QCOMPARE(eventsNamed(eventsOf(watcher), "proxy_watcher_ended").first().value("reason"), QJsonValue("signal"));
    QCOMPARE(listProxySettings(m_environment), applied);
    QVERIFY(QFile::exists(recoveryFile()));

    QVERIFY(recovery.releaseSystemProxy());
    QCOMPARE(listProxySettings(m_environment), m_userSettings);
}

// Whoever removes the file (here not the client) ends the watch: nothing is left to put back.
void ProxyWatcherTest::watcherEndsWhenTheRecoveryFileIsGone()
{
    ProxyRecovery recovery;
    recovery.setWatcherProgram(clientProgramPath());
    QVERIFY(recovery.applySystemProxy(45692));
    const QList<qint64> watchers = watcherProcesses(::getpid());
    QCOMPARE(watchers.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!eventsNamed(eventsOf(watchers.first()), "proxy_watcher_started").isEmpty(), 30000);

    QVERIFY(QFile::remove(recoveryFile()));
    QTRY_VERIFY_WITH_TIMEOUT(processEnded(watchers.first()), 30000);
    const QList<QJsonObject> ended = eventsNamed(eventsOf(watchers.first()), "proxy_watcher_ended");
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended[0].value("reason"), QJsonValue("released"));
    QVERIFY(eventsNamed(eventsOf(watchers.first()), "proxy_watcher_recovery").isEmpty());

    // The release puts the settings back all the same and reaps the ended watcher.
    QVERIFY(recovery.releaseSystemProxy());
    QVERIFY(processEnded(watchers.first()));
    QVERIFY(::waitpid(pid_t(watchers.first()), nullptr, WNOHANG) < 0);
    QCOMPARE(listProxySettings(m_environment), m_userSettings);
}

void ProxyWatcherTest::watchWithNothingToWaitFor_data()
{
    QTest::addColumn<QString>("fileOwner");
    QTest::addColumn<QString>("watched");
    QTest::addColumn<bool>("restored");

    // The client was killed before its watcher was up: the watcher recovers at once.
    QTest::newRow("owner already gone") << "dead" << "dead" << true;
    QTest::newRow("proxy already released") << "none" << "dead" << false;
    QTest::newRow("file of another client") << "this" << "dead" << false;
    // The pid of a live client with the stamp of another run of that pid.
    QTest::newRow("other run of a live pid") << "this" << "this, other run" << false;
}

void ProxyWatcherTest::watchWithNothingToWaitFor()
{
    QFETCH(QString, fileOwner);
    QFETCH(QString, watched);
    QFETCH(bool, restored);

    QProcess ended;
    ended.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(ended.waitForStarted());
    const qint64 deadPid = ended.processId();
    const QString deadStamp = processStartStamp(deadPid);
    QVERIFY(!deadStamp.isEmpty());
    ended.kill();
    QVERIFY(ended.waitForFinished());
    const qint64 ownPid = ::getpid();
    const QString ownStamp = processStartStamp(ownPid);

    QVERIFY(writeSystemProxy(kApplied));
    const QStringList applied = listProxySettings(m_environment);
    if (fileOwner == "dead")
        QVERIFY(writeRecoveryFile(deadPid, deadStamp));
    else if (fileOwner == "this")
        QVERIFY(writeRecoveryFile(ownPid, ownStamp));

    const qint64 watchedPid = watched == "dead" ? deadPid : ownPid;
    const QString watchedStamp = watched == "dead" ? deadStamp : watched == "this" ? ownStamp : ownStamp + "0";
    QProcess watcher;
    watcher.start(clientProgramPath(), {"--watch-system-proxy", QString::number(watchedPid), watchedStamp});
    QVERIFY(watcher.waitForStarted());
    const qint64 watcherPid = watcher.processId();
    QVERIFY(watcher.waitForFinished(60000));
    QCOMPARE(watcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(watcher.exitCode(), 0);

    const QList<QJsonObject> events = eventsOf(watcherPid);
    QCOMPARE(listProxySettings(m_environment), restored ? m_userSettings : applied);
    QCOMPARE(QFile::exists(recoveryFile()), fileOwner == "this");
    if (restored) {
        const QList<QJsonObject> recovery = eventsNamed(events, "proxy_watcher_recovery");
        QCOMPARE(recovery.size(), 1);
        QCOMPARE(recovery[0].value("success"), QJsonValue(true));
        QCOMPARE(eventsNamed(events, "system_proxy_recovery").first().value("restored"), QJsonValue(true));
    } else {
        QVERIFY(eventsNamed(events, "proxy_watcher_recovery").isEmpty());
        QCOMPARE(eventsNamed(events, "proxy_watcher_ended").first().value("reason"), QJsonValue("released"));
    }
}

void ProxyWatcherTest::malformedWatchTouchesNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no owner") << QStringList{"--watch-system-proxy"};
    QTest::newRow("no stamp") << QStringList{"--watch-system-proxy", "1"};
    QTest::newRow("pid not a number") << QStringList{"--watch-system-proxy", "one", "stamp"};
    QTest::newRow("pid zero") << QStringList{"--watch-system-proxy", "0", "stamp"};
    QTest::newRow("empty stamp") << QStringList{"--watch-system-proxy", "1", ""};
}

// A stale record is waiting, yet a watcher without a valid owner does nothing at all.
void ProxyWatcherTest::malformedWatchTouchesNothing()
{
    QFETCH(QStringList, arguments);
    QVERIFY(writeSystemProxy(kApplied));
    QVERIFY(writeRecoveryFile(1, QStringLiteral("not the stamp of pid 1")));
    const QStringList applied = listProxySettings(m_environment);

    QProcess watcher;
    watcher.start(clientProgramPath(), arguments);
    QVERIFY(watcher.waitForFinished(60000));
    QCOMPARE(watcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(watcher.exitCode(), 2);
    QVERIFY(QFile::exists(recoveryFile()));
    QCOMPARE(listProxySettings(m_environment), applied);
}

QTEST_GUILESS_MAIN(ProxyWatcherTest)
#include "tst_proxywatcher.moc"
