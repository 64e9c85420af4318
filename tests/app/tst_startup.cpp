/*
 * Starts the built client as a child process with chosen switches and environment, then checks its
 * exit code, the files it creates or leaves under the per-test temporary directory, and the
 * JSON-lines events in the log directory that events() reads. init replaces m_dir before every
 * test function, so each case sees only the log and runtime files of its own runs. Runs within one
 * function share those files, which is how the damaged-file case counts events across two runs.
 * run is the common launcher, and makeDeadEngineDirectory fabricates an engine directory whose
 * owner has already exited.
 */
#include "proxy/processstamp.h"
#include "support/eventlogreader.h"
#include "support/testenvironment.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

class StartupTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void restoreModeWithNothingToRestoreLeavesTheHomeUntouched_data();
    void restoreModeWithNothingToRestoreLeavesTheHomeUntouched();
    void restoreModeReportsADamagedFileOnce();
    void restoreModeRemovesEngineDirectoriesOfDeadClients();
    void unusableDataDirectoryExitsWithTwo_data();
    void unusableDataDirectoryExitsWithTwo();
    void earlierSwitchWins();
    void nearMissSwitchesStartTheWindowedClient_data();
    void nearMissSwitchesStartTheWindowedClient();

private:
    int run(const QStringList &arguments, QString *dataHome = nullptr);
    // An engine directory whose client is gone, holding a core configuration.
    bool makeDeadEngineDirectory(const QString &name);
    QList<QJsonObject> events() const { return readEvents(m_dir->filePath("data/Brallenvox/logs")); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void StartupTest::init()
{
    // Replacing the pointer destroys the previous QTemporaryDir, which by default removes its
    // whole tree, so nothing carries over between test functions.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    isolateUserDirectories(m_dir->path());
}

// Returns the child's exit code, -1 if it is still running after 60 s (it is then killed and
// reaped), or -2 if it ended abnormally, for example by a signal; neither value collides with the
// 0, 1 and 2 the tests expect. With dataHome set, only XDG_DATA_HOME is changed in a copy of this
// process's environment; without it the child simply inherits the environment.
int StartupTest::run(const QStringList &arguments, QString *dataHome)
{
    QProcess process;
    if (dataHome) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", *dataHome);
        process.setProcessEnvironment(env);
    }
    process.start(clientProgramPath(), arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

bool StartupTest::makeDeadEngineDirectory(const QString &name)
{
    // Running `true` to completion yields the pid of a process that has already exited, which
    // owner.json then records with start "1".
    QProcess ended;
    ended.start("true", QStringList());
    if (!ended.waitForFinished())
        return false;
    const QString directory = m_dir->filePath("data/Brallenvox/runtime/" + name);
    QDir().mkpath(directory);
    QFile marker(directory + "/owner.json");
    QFile config(directory + "/config.json");
    // The chain stops at the first failure, so false means a file could not be opened or written;
    // the config holds a non-empty JSON object with a password field, the secret the restore run
    // must delete.
    return marker.open(QIODevice::WriteOnly)
        && marker.write(QJsonDocument(QJsonObject{{"pid", double(ended.processId())}, {"start", "1"}}).toJson()) > 0
        && config.open(QIODevice::WriteOnly) && config.write("{\"password\": \"node secret\"}") > 0;
}

namespace {

// Every entry below `root` with its size and modification time, to see that nothing was
// made, changed or removed.
QStringList treeSnapshot(const QString &root)
{
    // Hidden and System entries are included so dotfiles and special files count; modification
    // times also expose a file created and then removed inside a directory, since that changes the
    // directory's own time.
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        entries << QStringLiteral("%1 %2 %3").arg(entry.filePath()).arg(entry.size())
                       .arg(entry.lastModified().toMSecsSinceEpoch());
    }
    // QDirIterator gives no defined order, so sorting makes two snapshots of the same tree compare
    // equal.
    entries.sort();
    return entries;
}

} // namespace

void StartupTest::restoreModeWithNothingToRestoreLeavesTheHomeUntouched_data()
{
    // Two homes: an empty one, and one holding an empty runtime directory and a log with a single
    // application_exit line, as a client leaves after cleaning up.
    QTest::addColumn<bool>("ranBefore");
    QTest::newRow("a user who never ran the client") << false;
    QTest::newRow("a user whose client put everything back") << true;
}

// The installer's autostart runs the restore at every user's login: with no recovery file
// and no engine directory it ends with 0 and creates nothing, not even its log.
void StartupTest::restoreModeWithNothingToRestoreLeavesTheHomeUntouched()
{
    QFETCH(bool, ranBefore);
    const QString home = m_dir->filePath("home");
    QVERIFY(QDir().mkpath(home));
    if (ranBefore) {
        QVERIFY(QDir().mkpath(home + "/.local/share/Brallenvox/runtime"));
        QFile log(home + "/.local/share/Brallenvox/logs/client.jsonl");
        QVERIFY(QDir().mkpath(QFileInfo(log).path()));
        QVERIFY(log.open(QIODevice::WriteOnly));
        QVERIFY(log.write("{\"event\":\"application_exit\"}\n") > 0);
    }
    const QStringList before = treeSnapshot(home);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With these unset, the XDG defaults (data under $HOME/.local/share) resolve inside home, so
    // anything the client could touch lies there and the snapshot would catch it, including a line
    // appended to the existing log.
    for (const char *variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        environment.remove(variable);
    environment.insert("HOME", home);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(clientProgramPath(), {"--restore-system-proxy"});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(treeSnapshot(home), before);
}

// The installer learns of a damaged recovery file once; the file is kept aside for the
// user and the next run has nothing left to refuse.
void StartupTest::restoreModeReportsADamagedFileOnce()
{
    const QString data = m_dir->filePath("data/Brallenvox");
    QVERIFY(QDir().mkpath(data));
    QFile damaged(data + "/proxy-recovery.json");
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    // Malformed JSON: the bare word not is no valid value.
    QVERIFY(damaged.write("{\"original\": not json") > 0);
    damaged.close();

    // The first run exits 1, logs one failed installer record with the fixed message and one
    // damage event, and renames the file to proxy-recovery.json.damaged-<suffix>; exactly one such
    // file must exist.
    QCOMPARE(run({"--restore-system-proxy"}), 1);
    QList<QJsonObject> records = eventsNamed(events(), "installer_proxy_recovery");
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].value("success"), QJsonValue(false));
    QCOMPARE(records[0].value("message"), QJsonValue("Invalid proxy recovery file"));
    QCOMPARE(eventsNamed(events(), "system_proxy_recovery_damaged").size(), 1);
    QCOMPARE(QDir(data).entryList({"proxy-recovery.json.damaged-*"}, QDir::Files).size(), 1);

    // The file set aside is nothing to restore: the next run ends quietly.
    QCOMPARE(run({"--restore-system-proxy"}), 0);
    // The log persists across both runs, so counts still at 1 mean the second run logged neither
    // record.
    QCOMPARE(eventsNamed(events(), "installer_proxy_recovery").size(), 1);
    QCOMPARE(eventsNamed(events(), "system_proxy_recovery_damaged").size(), 1);
}

// A client killed while starting leaves its core configuration (node password, controller
// secret) behind; the installer's restore run removes it, and only it.
void StartupTest::restoreModeRemovesEngineDirectoriesOfDeadClients()
{
    // This test process is alive, so a marker holding its own pid and the stamp processStartStamp
    // reports for it describes a running owner; engine-live01 must survive while engine-dead01 is
    // removed.
    const qint64 ownPid = QCoreApplication::applicationPid();
    const QString runtime = m_dir->filePath("data/Brallenvox/runtime");
    QVERIFY(makeDeadEngineDirectory("engine-dead01"));
    QVERIFY(QDir().mkpath(runtime + "/engine-live01"));
    QFile liveMarker(runtime + "/engine-live01/owner.json");
    QVERIFY(liveMarker.open(QIODevice::WriteOnly));
    QVERIFY(liveMarker.write(QJsonDocument(QJsonObject{{"pid", double(ownPid)}, {"start", processStartStamp(ownPid)}})
                                 .toJson()) > 0);
    liveMarker.close();
    QFile liveConfig(runtime + "/engine-live01/config.json");
    QVERIFY(liveConfig.open(QIODevice::WriteOnly));
    // An empty config file suffices: only its survival is checked.
    liveConfig.close();

    QCOMPARE(run({"--restore-system-proxy"}), 0);
    QVERIFY(!QFileInfo::exists(runtime + "/engine-dead01"));
    QVERIFY(QFileInfo::exists(runtime + "/engine-live01/config.json"));

    // The run that had work to do says so in its log, which opens with its start record.
    QFile in(m_dir->filePath("data/Brallenvox/logs/client.jsonl"));
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QByteArray firstLine = in.readLine();
    // Key order is checked on the raw bytes because QJsonObject keeps its keys sorted, so the
    // order as written (event, log_directory, then pid, utc, version) is invisible after parsing.
    QVERIFY(firstLine.startsWith("{\"event\":\"application_start\",\"log_directory\":"));
    QVERIFY(firstLine.contains(",\"pid\":"));
    QVERIFY(firstLine.indexOf("\"pid\"") < firstLine.indexOf("\"utc\""));
    QVERIFY(firstLine.indexOf("\"utc\"") < firstLine.indexOf("\"version\""));

    const QList<QJsonObject> records = events();
    // Exactly these three events in this order: any other record, a damaged-file event for
    // instance, fails the comparison.
    QCOMPARE(eventNames(records),
             QStringList({"application_start", "tls_runtime", "installer_proxy_recovery"}));
    QCOMPARE(records[2].value("success"), QJsonValue(true));
    QCOMPARE(records[2].value("message"), QJsonValue(QString()));
    QCOMPARE(records[0].value("log_directory").toString(), m_dir->filePath("data/Brallenvox/logs"));
}

void StartupTest::unusableDataDirectoryExitsWithTwo_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("restore") << QStringList{"--restore-system-proxy"};
    QTest::newRow("diagnose") << QStringList{"--diagnose-connection"};
    QTest::newRow("windowed") << QStringList{};
}

void StartupTest::unusableDataDirectoryExitsWithTwo()
{
    QFETCH(QStringList, arguments);
    // A regular file stands at the path given as XDG_DATA_HOME, so no directory can be made under
    // it; every mode must give up with 2 and write nothing into the file, which stays 0 bytes.
    QString blocked = m_dir->filePath("not-a-directory");
    QFile file(blocked);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    QCOMPARE(run(arguments, &blocked), 2);
    QCOMPARE(QFileInfo(blocked).size(), 0);
}

void StartupTest::earlierSwitchWins()
{
    // Here diagnose comes before restore, so diagnose mode runs (its exit code is not checked) and
    // no recovery record appears; --verbose in front does not change the mode chosen.
    run({"--verbose", "--diagnose-connection", "--restore-system-proxy"});
    QVERIFY(!eventNames(events()).contains("installer_proxy_recovery"));

    // The dead engine directory gives the restore run work to do, and the untouched-home case
    // shows an idle run writes nothing, so a record proves restore ran; with restore before
    // diagnose and the unknown option passed over, the run exits 0.
    QVERIFY(makeDeadEngineDirectory("engine-dead02"));
    QCOMPARE(run({"--unknown", "--restore-system-proxy", "--diagnose-connection"}), 0);
    QVERIFY(eventNames(events()).contains("installer_proxy_recovery"));
}

void StartupTest::nearMissSwitchesStartTheWindowedClient_data()
{
    QTest::addColumn<QString>("argument");
    // Switches are matched exactly and case-sensitively, so each of these falls through to the
    // windowed client rather than a command-line mode.
    QTest::newRow("letter case") << "--Restore-System-Proxy";
    QTest::newRow("equals value") << "--restore-system-proxy=1";
    QTest::newRow("single dash") << "-diagnose-connection";
}

void StartupTest::nearMissSwitchesStartTheWindowedClient()
{
    QFETCH(QString, argument);
    QProcess process;
    process.start(clientProgramPath(), {argument});
    QVERIFY(process.waitForStarted());

    // The windowed client keeps running; once its log is open, a termination request
    // must end it through the orderly quit path.
    QTRY_VERIFY_WITH_TIMEOUT(eventNames(events()).contains("tls_runtime"), 30000);
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    // The client must end normally with code 0 rather than die by SIGTERM, and log exactly one
    // application_exit event.
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);

    const QStringList names = eventNames(events());
    QVERIFY(!names.contains("installer_proxy_recovery"));
    QCOMPARE(names.count("application_exit"), 1);
}

QTEST_GUILESS_MAIN(StartupTest)
#include "tst_startup.moc"
