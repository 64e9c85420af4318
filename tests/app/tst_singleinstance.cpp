/*
 * Checks the single-instance guard end to end by starting the probe program, copies of it and the
 * real client as child processes, each test inside a fresh temporary directory. The tests read
 * what the children print and which events the client logs. Cases cover a later start raising the
 * running window, a socket file left behind by a killed instance, six simultaneous starts, a start
 * waiting on a held start lock, and instances kept apart by executable name or runtime directory.
 * Further cases cover the cache fallback without $XDG_RUNTIME_DIR, which must be private, and
 * command-line control commands with and without a running client.
 */
#include "support/childprocess.h"
#include "support/eventlogreader.h"
#include "support/testenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLocalServer>
#include <QLockFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace {

// With BRALLENVOX_BIN_DIR unset this is just "/instanceprobe", and every start of the probe fails.
QString probeProgramPath()
{
    return qEnvironmentVariable("BRALLENVOX_BIN_DIR") + QStringLiteral("/instanceprobe");
}

// One started copy of a program, with everything it printed so far.
class Instance
{
public:
    // The environment is set before start() so the child sees it; by default it inherits this
    // process's environment.
    explicit Instance(const QString &program, const QStringList &arguments = {},
                      const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(environment);
        m_process.start(program, arguments);
    }

    // Reading drains the pipe, so output is appended and the whole history is returned; said() and
    // timesSaid() therefore see lines read earlier. Output is only collected when this is called,
    // which the QTRY polls do repeatedly.
    QByteArray output()
    {
        m_output += m_process.readAllStandardOutput();
        return m_output;
    }
    // Compares whole lines: "running\n" splits into "running" and an empty last element, so a
    // partial line never matches.
    bool said(const char *line) { return output().split('\n').contains(line); }
    int timesSaid(const char *line) { return output().split('\n').count(line); }
    bool finished() const { return m_process.state() == QProcess::NotRunning; }
    // Requires a normal exit with code 0, so a killed or crashed child never counts.
    bool endedWithZero() const
    {
        return finished() && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    ChildProcess &process() { return m_process; }

private:
    ChildProcess m_process;
    QByteArray m_output;
};

// A socket file nobody listens on, as a killed client leaves it.
bool leaveStaleSocket(const QString &path)
{
    // The socket is bound but never listened on, and the file is not removed on close, so
    // connections to the path are refused as after a crash.
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Rejects paths that would leave no room for the terminating zero in the zero-initialised
    // sun_path.
    if (size_t(name.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = descriptor >= 0 && ::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    if (descriptor >= 0)
        ::close(descriptor);
    return bound && QFileInfo::exists(path);
}

// One run of the command line against whatever client runs for this user.
struct CommandRun
{
    // Stays -1, with out and err empty, when the command did not finish within 30 s or did not
    // exit normally.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    // Output that is not a JSON object gives an empty object, so later value() checks fail instead
    // of crashing.
    QJsonObject json() const { return QJsonDocument::fromJson(out).object(); }
};

CommandRun runCommand(const QStringList &arguments)
{
    ChildProcess process;
    process.start(clientProgramPath(), arguments);
    CommandRun run;
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

class SingleInstanceTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void laterStartEndsAndRaisesTheRunningWindow();
    void crashedInstanceLeavesNoObstacle();
    void simultaneousStartsLeaveExactlyOneServer();
    void startWaitsForAStartInProgress();
    void instancesAreCountedPerUserAndExecutableName_data();
    void instancesAreCountedPerUserAndExecutableName();
    void secondWindowedClientEndsBeforeLogging();
    void withoutRuntimeDirectoryOnlyAPrivatePlaceIsUsed_data();
    void withoutRuntimeDirectoryOnlyAPrivatePlaceIsUsed();
    void clientWithoutAPrivatePlaceDoesNotStart();
    void commandsWithoutARunningClient_data();
    void commandsWithoutARunningClient();
    void commandsReachTheRunningClient();

private:
    // A copy of the probe in another folder, under `name`; empty when it cannot be made.
    QString copyOfProbe(const QString &name) const;
    QString runtimeDirectory() const { return m_dir->filePath(QStringLiteral("runtime")); }
    // Where the instances meet when the session has no runtime directory.
    QString cachePlace() const { return m_dir->filePath(QStringLiteral("cache/Brallenvox/instance")); }
    // This process's environment without a session runtime directory.
    static QProcessEnvironment withoutRuntimeDirectory();

    // Replaced in each init(); the old QTemporaryDir is destroyed then, which removes what the
    // previous test left.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void SingleInstanceTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The tests expect the runtime, cache and data places under m_dir, as runtimeDirectory(),
    // cachePlace() and the log paths show.
    isolateUserDirectories(m_dir->path());
}

QString SingleInstanceTest::copyOfProbe(const QString &name) const
{
    const QString copy = m_dir->filePath(QStringLiteral("elsewhere/") + name);
    // QFile::copy does not overwrite, so asking twice for the same name in one test returns an
    // empty string.
    if (!QDir().mkpath(m_dir->filePath(QStringLiteral("elsewhere")))
        || !QFile::copy(probeProgramPath(), copy))
        return QString();
    return copy;
}

void SingleInstanceTest::laterStartEndsAndRaisesTheRunningWindow()
{
    Instance first(probeProgramPath());
    QTRY_VERIFY_WITH_TIMEOUT(first.said("serving"), 30000);
    QCOMPARE(first.timesSaid("raised"), 0);

    // Two rounds prove that the first window hides after each raise and is brought up again: the
    // count of "raised" goes to 1, then 2.
    for (int start = 1; start <= 2; ++start) {
        Instance later(probeProgramPath());
        QVERIFY(later.process().waitForFinished(30000));
        QVERIFY(later.endedWithZero());
        QCOMPARE(later.output(), QByteArray("running\n"));
        QTRY_COMPARE_WITH_TIMEOUT(first.timesSaid("raised"), start, 10000);
    }
    QVERIFY(!first.finished());
}

void SingleInstanceTest::crashedInstanceLeavesNoObstacle()
{
    // The probe's socket is named after its executable inside the runtime directory.
    const QString socketPath = runtimeDirectory() + QStringLiteral("/instanceprobe");
    {
        Instance crashed(probeProgramPath());
        QTRY_VERIFY_WITH_TIMEOUT(crashed.said("serving"), 30000);
        crashed.process().kill();
        QVERIFY(crashed.process().waitForFinished(10000));
    }
    // The kill leaves the socket file in place, so the successor has to cope with it and still
    // serve.
    QVERIFY(QFileInfo::exists(socketPath));

    Instance successor(probeProgramPath());
    QTRY_VERIFY_WITH_TIMEOUT(successor.said("serving"), 30000);

    Instance later(probeProgramPath());
    QVERIFY(later.process().waitForFinished(30000));
    QCOMPARE(later.output(), QByteArray("running\n"));
    QTRY_VERIFY_WITH_TIMEOUT(successor.said("raised"), 10000);
}

void SingleInstanceTest::simultaneousStartsLeaveExactlyOneServer()
{
    // Creating this file releases all six waiting probes at about the same moment.
    const QString go = m_dir->filePath(QStringLiteral("go"));
    std::vector<std::unique_ptr<Instance>> starts;
    for (int i = 0; i < 6; ++i) {
        starts.push_back(std::make_unique<Instance>(probeProgramPath(), QStringList{"--wait-for", go}));
        // Each probe must be running and blocked in --wait-for before the signal file appears.
        QVERIFY(starts.back()->process().waitForStarted());
    }
    QFile goSignal(go);
    QVERIFY(goSignal.open(QIODevice::WriteOnly));
    goSignal.close();

    auto finishedCount = [&] {
        int count = 0;
        for (auto &start : starts)
            count += start->finished() ? 1 : 0;
        return count;
    };
    // Exactly five must end; the sixth keeps running as the server, and QVERIFY(server) below
    // checks that one was left.
    QTRY_COMPARE_WITH_TIMEOUT(finishedCount(), 5, 60000);
    Instance *server = nullptr;
    for (auto &start : starts) {
        if (start->finished()) {
            QVERIFY(start->endedWithZero());
            QCOMPARE(start->output(), QByteArray("running\n"));
        } else {
            server = start.get();
        }
    }
    QVERIFY(server);
    QTRY_VERIFY_WITH_TIMEOUT(server->said("serving"), 10000);
    // Each of the five later starts raises the server's window once, so "raised" reaches 5.
    QTRY_COMPARE_WITH_TIMEOUT(server->timesSaid("raised"), 5, 20000);

    // The server that remains is the one later starts reach.
    Instance later(probeProgramPath());
    QVERIFY(later.process().waitForFinished(30000));
    QCOMPARE(later.output(), QByteArray("running\n"));
    QTRY_COMPARE_WITH_TIMEOUT(server->timesSaid("raised"), 6, 10000);
}

void SingleInstanceTest::startWaitsForAStartInProgress()
{
    // This test plays the start in progress: it holds the start lock while the probe
    // starts, and has its server up before it lets go.
    const QString socketPath = runtimeDirectory() + QStringLiteral("/instanceprobe");
    // The lock file sits next to the socket path; tryLock(0) fails at once if anyone else already
    // holds it.
    QLockFile startInProgress(socketPath + QStringLiteral(".lock"));
    QVERIFY(startInProgress.tryLock(0));

    // A copy under another name starts alongside and is not held up; once it serves, the
    // held one would have served as well had it not waited.
    const QString otherProgram = copyOfProbe(QStringLiteral("instanceprobe-other"));
    QVERIFY(!otherProgram.isEmpty());
    // The held probe has to wait on the lock, while the copy under another name uses its own lock
    // and socket and goes ahead.
    Instance held(probeProgramPath());
    Instance alongside(otherProgram);
    QTRY_VERIFY_WITH_TIMEOUT(alongside.said("serving"), 30000);
    // By the time the other copy serves, the held one has printed nothing and is still running, so
    // it is waiting.
    QCOMPARE(held.output(), QByteArray());
    QVERIFY(!held.finished());

    QLocalServer inProgressServer;
    // The server listens before the lock is released, so the held probe finds a running instance
    // when it gets the lock.
    QVERIFY(inProgressServer.listen(socketPath));
    QSignalSpy connections(&inProgressServer, &QLocalServer::newConnection);
    startInProgress.unlock();

    QVERIFY(held.process().waitForFinished(30000));
    QVERIFY(held.endedWithZero());
    QCOMPARE(held.output(), QByteArray("running\n"));
    // Exactly one connection: the held probe contacted this server once and then ended with
    // "running".
    QTRY_COMPARE(connections.count(), 1);
}

void SingleInstanceTest::instancesAreCountedPerUserAndExecutableName_data()
{
    QTest::addColumn<QString>("secondProgramName");
    QTest::addColumn<bool>("ownRuntimeDirectory");
    QTest::addColumn<QByteArray>("secondSays");

    // Same file name in another folder counts as the same program, so the second start reaches the
    // first.
    QTest::newRow("same name in another folder") << "instanceprobe" << false << QByteArray("running");
    QTest::newRow("another name") << "instanceprobe-copy" << false << QByteArray("serving");
    // An empty name keeps the probe itself; only its own runtime directory tells it apart from the
    // first.
    QTest::newRow("another user's runtime directory") << "" << true << QByteArray("serving");
}

void SingleInstanceTest::instancesAreCountedPerUserAndExecutableName()
{
    QFETCH(QString, secondProgramName);
    QFETCH(bool, ownRuntimeDirectory);
    QFETCH(QByteArray, secondSays);

    QString secondProgram = probeProgramPath();
    if (!secondProgramName.isEmpty()) {
        secondProgram = copyOfProbe(secondProgramName);
        QVERIFY(!secondProgram.isEmpty());
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (ownRuntimeDirectory) {
        const QString otherRuntime = m_dir->filePath(QStringLiteral("other-runtime"));
        QVERIFY(QDir().mkpath(otherRuntime));
        QVERIFY(QFile::setPermissions(otherRuntime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), otherRuntime);
    }

    Instance first(probeProgramPath());
    QTRY_VERIFY_WITH_TIMEOUT(first.said("serving"), 30000);
    Instance second(secondProgram, {}, environment);
    QTRY_VERIFY_WITH_TIMEOUT(second.said(secondSays.constData()), 30000);

    // "running" means the second start reached the first instance, whose window is then raised.
    if (secondSays == "running") {
        QTRY_VERIFY_WITH_TIMEOUT(first.said("raised"), 10000);
    } else {
        // Both serve on their own; a third start of the first program still finds the first.
        Instance third(probeProgramPath());
        QVERIFY(third.process().waitForFinished(30000));
        QCOMPARE(third.output(), QByteArray("running\n"));
        QTRY_VERIFY_WITH_TIMEOUT(first.said("raised"), 10000);
        QVERIFY(!second.said("raised"));
    }
}

void SingleInstanceTest::secondWindowedClientEndsBeforeLogging()
{
    const QString logDirectory = m_dir->filePath(QStringLiteral("data/Brallenvox/logs"));
    Instance first(clientProgramPath());
    // A tls_runtime event in the log is taken as the sign that the first client is up.
    QTRY_VERIFY_WITH_TIMEOUT(eventNames(readEvents(logDirectory)).contains("tls_runtime"), 30000);

    // The first instance keeps writing (its windows talk to the service); a second one
    // that logged anything would have opened the log with its own start record.
    Instance second(clientProgramPath());
    QVERIFY(second.process().waitForFinished(30000));
    QVERIFY(second.endedWithZero());
    // A single application_start shows the second client ended before writing anything to the log.
    QCOMPARE(eventNames(readEvents(logDirectory)).count("application_start"), 1);

    first.process().stop(30000);
    QVERIFY(first.endedWithZero());
    // After the first client stops, exactly one application_exit record is in the log.
    QCOMPARE(eventNames(readEvents(logDirectory)).count("application_exit"), 1);
}

QProcessEnvironment SingleInstanceTest::withoutRuntimeDirectory()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    return environment;
}

void SingleInstanceTest::withoutRuntimeDirectoryOnlyAPrivatePlaceIsUsed_data()
{
    QTest::addColumn<QString>("place");
    QTest::addColumn<bool>("used");

    // "absent": no directory exists yet, so the probe has to create it private itself.
    QTest::newRow("none yet: made private") << "absent" << true;
    QTest::newRow("ours, 0700") << "private" << true;
    QTest::newRow("ours, but 0777") << "open" << false;
    // A symbolic link is refused even though its target is owner-only.
    QTest::newRow("a link to a private directory") << "link" << false;
    // Another user's directory can only be made by root; as anyone else the case cannot arise.
    if (::geteuid() == 0)
        QTest::newRow("another user's, 0700") << "foreign" << false;
}

// Without $XDG_RUNTIME_DIR the instances meet in a directory under the user's cache folder,
// used only when it is private; otherwise the start is refused rather than run unguarded.
void SingleInstanceTest::withoutRuntimeDirectoryOnlyAPrivatePlaceIsUsed()
{
    QFETCH(QString, place);
    QFETCH(bool, used);

    const QString directory = cachePlace();
    const QString elsewhere = m_dir->filePath(QStringLiteral("elsewhere-private"));
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    // Creates the parent only, so that the link, or the directory itself, can be made at the exact
    // cache place.
    QVERIFY(QDir().mkpath(QFileInfo(directory).path()));
    if (place == QLatin1String("link")) {
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QFile::setPermissions(elsewhere, ownerOnly));
        QVERIFY(QFile::link(elsewhere, directory));
    } else if (place != QLatin1String("absent")) {
        QVERIFY(QDir().mkpath(directory));
        // 0x7777 sets every permission bit, for group and others too; the other cases get owner
        // read, write and execute only.
        QVERIFY(QFile::setPermissions(directory, place == QLatin1String("open") ? QFile::Permissions(0x7777)
                                                                                : ownerOnly));
        if (place == QLatin1String("foreign")) {
            const passwd *nobody = ::getpwnam("nobody");
            QVERIFY(nobody);
            QCOMPARE(::chown(QFile::encodeName(directory).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        }
    }

    Instance first(probeProgramPath(), {}, withoutRuntimeDirectory());
    if (!used) {
        // A refused start ends with code 1, names the directory on stderr, and creates no socket
        // there or through the link.
        QVERIFY(first.process().waitForFinished(30000));
        QCOMPARE(first.output(), QByteArray("refused\n"));
        QCOMPARE(first.process().exitCode(), 1);
        QVERIFY(first.process().readAllStandardError().contains(QFile::encodeName(directory)));
        QVERIFY(!QFileInfo::exists(directory + QStringLiteral("/instanceprobe")));
        QVERIFY(!QFileInfo::exists(elsewhere + QStringLiteral("/instanceprobe")));
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(first.said("serving"), 30000);
    const QFile::Permissions permissions = QFileInfo(directory).permissions();
    // The directory, possibly created by the probe, must give the owner full access and group and
    // others nothing; 0x0077 covers the group and other bits.
    QCOMPARE(permissions & ownerOnly, ownerOnly);
    QCOMPARE(int(permissions & QFile::Permissions(0x0077)), 0);
    QVERIFY(QFileInfo(directory + QStringLiteral("/instanceprobe")).exists());
    Instance later(probeProgramPath(), {}, withoutRuntimeDirectory());
    QVERIFY(later.process().waitForFinished(30000));
    QCOMPARE(later.output(), QByteArray("running\n"));
    QTRY_VERIFY_WITH_TIMEOUT(first.said("raised"), 10000);
}

// The client itself, with no private place, says why and ends instead of running unguarded.
void SingleInstanceTest::clientWithoutAPrivatePlaceDoesNotStart()
{
    const QString directory = cachePlace();
    QVERIFY(QDir().mkpath(directory));
    // An open directory at the cache place is the refusal case for the real client.
    QVERIFY(QFile::setPermissions(directory, QFile::Permissions(0x7777)));

    Instance client(clientProgramPath(), {}, withoutRuntimeDirectory());
    QVERIFY(client.process().waitForFinished(30000));
    QCOMPARE(client.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.process().exitCode(), 1);
    QVERIFY(client.process().readAllStandardError().contains(QFile::encodeName(directory)));
    const QList<QJsonObject> refusals =
        eventsNamed(readEvents(m_dir->filePath(QStringLiteral("data/Brallenvox/logs"))), "single_instance_refused");
    // The client logs exactly one refusal event, and its reason names the directory.
    QCOMPARE(refusals.size(), 1);
    QVERIFY(refusals.first().value(QStringLiteral("reason")).toString().contains(directory));
}

void SingleInstanceTest::commandsWithoutARunningClient_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Each command is also run with --json in the test below.
    QTest::newRow("status") << QStringList{"--status"};
    QTest::newRow("connect") << QStringList{"--connect", "3"};
    QTest::newRow("disconnect") << QStringList{"--disconnect"};
    QTest::newRow("toggle") << QStringList{"--toggle"};
}

void SingleInstanceTest::commandsWithoutARunningClient()
{
    QFETCH(QStringList, arguments);
    // A client that crashed left its socket behind; nobody answers on it.
    QVERIFY(QDir().mkpath(runtimeDirectory()));
    // "brallenvox" is the client's socket in the runtime directory; a stale file there must be
    // read as no client running.
    QVERIFY(leaveStaleSocket(runtimeDirectory() + QStringLiteral("/brallenvox")));

    const CommandRun plain = runCommand(arguments);
    // A missing client gives exit code 3, with the message on stderr only.
    QCOMPARE(plain.exitCode, 3);
    QCOMPARE(plain.err, QByteArray("Brallenvox is not running\n"));
    QCOMPARE(plain.out, QByteArray());

    const CommandRun json = runCommand(arguments + QStringList{"--json"});
    QCOMPARE(json.exitCode, 3);
    QCOMPARE(json.json().value("state").toString(), QStringLiteral("not_running"));
    // The default of true means a missing "ok" key fails the check.
    QCOMPARE(json.json().value("ok").toBool(true), false);
    // No client was started for the command.
    QVERIFY(!QFileInfo::exists(m_dir->filePath(QStringLiteral("data/Brallenvox/logs/client.jsonl"))));
}

void SingleInstanceTest::commandsReachTheRunningClient()
{
    const QString logDirectory = m_dir->filePath(QStringLiteral("data/Brallenvox/logs"));
    Instance client(clientProgramPath());
    QTRY_VERIFY_WITH_TIMEOUT(eventNames(readEvents(logDirectory)).contains("tls_runtime"), 30000);

    // Nobody has signed in: the login window is up.
    const CommandRun status = runCommand({"--status"});
    QCOMPARE(status.exitCode, 0);
    QCOMPARE(status.out, QByteArray("Signed out\n"));
    const CommandRun json = runCommand({"--json", "--status"});
    QCOMPARE(json.exitCode, 0);
    // The keys are compared as a sorted list, so the status reply must have exactly these keys and
    // no others.
    QCOMPARE(json.json().keys(),
             QStringList({"message", "node", "node_id", "ok", "port", "signed_in", "state", "v"}));
    QCOMPARE(json.json().value("state").toString(), QStringLiteral("signed_out"));
    QCOMPARE(json.json().value("signed_in").toBool(true), false);
    QCOMPARE(json.json().value("port").toInt(), 54392);

    for (const char *command : {"--connect", "--toggle", "--disconnect"}) {
        const CommandRun refused = runCommand({QString::fromLatin1(command)});
        // Each state-changing command is refused with code 1 while nobody is signed in.
        QCOMPARE(refused.exitCode, 1);
        QCOMPARE(refused.err, QByteArray("Not signed in\n"));
    }
    const CommandRun badNode = runCommand({"--connect", "twelve"});
    // A node id that is not a number gives code 2, which keeps it apart from the signed-out
    // refusal.
    QCOMPARE(badNode.exitCode, 2);

    // A stranger's line is refused, answered and logged by reason alone.
    QLocalSocket stranger;
    // Connects straight to the client's socket, without the command-line program.
    stranger.connectToServer(runtimeDirectory() + QStringLiteral("/brallenvox"));
    QVERIFY(stranger.waitForConnected(5000));
    // A line with an unknown cmd and an extra field; only the reason may end up in the log, not
    // the line itself.
    stranger.write(R"({"v":1,"cmd":"quit","password":"hunter2"})" "\n");
    // The client answers and closes the connection, so the socket ends up unconnected.
    QTRY_COMPARE_WITH_TIMEOUT(stranger.state(), QLocalSocket::UnconnectedState, 10000);
    QVERIFY(stranger.readAll().contains(R"("ok":false)"));
    const QList<QJsonObject> refusals = eventsNamed(readEvents(logDirectory), QStringLiteral("control_command_refused"));
    QCOMPARE(refusals.size(), 1);
    QCOMPARE(refusals.first().value("reason").toString(), QStringLiteral("unknown command"));
    // Five control_command events match the five well-formed commands above: two status queries,
    // connect, toggle and disconnect.
    QCOMPARE(eventsNamed(readEvents(logDirectory), QStringLiteral("control_command")).size(), 5);

    // The client still answers, and a later windowed start still just ends.
    QCOMPARE(runCommand({"--status"}).exitCode, 0);
    Instance later(clientProgramPath());
    QVERIFY(later.process().waitForFinished(30000));
    QVERIFY(later.endedWithZero());
    QVERIFY(!client.finished());
    client.process().stop(30000);
    QVERIFY(client.endedWithZero());
}

// The test process itself needs no GUI; the children it starts run the windowed programs.
QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "tst_singleinstance.moc"
