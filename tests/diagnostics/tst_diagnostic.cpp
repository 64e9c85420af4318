/*
 * Drives the client's --diagnose-connection mode end to end against a LocalTestNode (a server plus
 * an HTTPS responder living in this process) and checks the JSON report, the event log, the GNOME
 * proxy settings read through gsettings, and what is left on disk. init gives each test function a
 * fresh temporary directory, a new node object and a free local port, and cleanup destroys both.
 * Each test starts the node, calls useOnlyTestRoots with its certificates, writes a node file and
 * launches the client through run, which waits in an event loop so the responder keeps answering.
 * verifyNothingLeftBehind and verifySecretAbsent then check that no engine directory and no copy
 * of the password remain.
 */
#include "support/eventlogreader.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

#include <memory>

#include <csignal>
#include <sys/stat.h>
#include <sys/sysmacros.h>

// QTest data columns and QFETCH need the enum to be a declared metatype.
Q_DECLARE_METATYPE(TrojanServer::Implementation)

namespace {

// Outcome of one client run: exitCode stays -1 when the run timed out or ended abnormally, report
// stays an empty object when the file is absent or unreadable, and reportExists is kept apart so
// absence can be told from a report that failed to parse.
struct Run
{
    int exitCode = -1;
    QByteArray output;
    QJsonObject report;
    bool reportExists = false;
};

// Returns gsettings' standard output, empty if it printed nothing; the set calls ignore it, and
// the list-recursively text is compared whole so any change anywhere in the proxy schema shows.
QString gsettings(const QStringList &arguments)
{
    QProcess process;
    process.start("gsettings", arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace

class DiagnosticTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void fullRun_data();
    void fullRun();
    void systemProxyIsAppliedAndPutBack();
    void reportValuesAreRedacted();
    void terminationSignalStopsTheRunInOrder_data();
    void terminationSignalStopsTheRunInOrder();
    void rejectedInput_data();
    void rejectedInput();
    void reportPathThatIsNotAFileIsLeftAlone_data();
    void reportPathThatIsNotAFileIsLeftAlone();
    void engineFailure_data();
    void engineFailure();
    void reportDirectoryMissing();

private:
    QString writeNodeFile(const QJsonObject &node, int padToSize = 0);
    Run run(const QStringList &arguments, const QString &reportPath);
    QStringList standardArguments(const QString &nodePath) const;
    QString reportPath() const { return m_dir->filePath("report.json"); }
    QString dataDirectory() const { return m_dir->filePath("data/Brallenvox"); }
    QList<QJsonObject> events() const { return readEvents(dataDirectory() + "/logs"); }
    void verifyNothingLeftBehind();
    void verifySecretAbsent(const QString &secret, const QByteArray &reportText);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LocalTestNode> m_node;
    quint16 m_port = 0;
};

void DiagnosticTest::initTestCase()
{
    // QSignalSpy can only record the finished signal's ExitStatus argument once that type is
    // registered.
    qRegisterMetaType<QProcess::ExitStatus>();
    QVERIFY2(QFileInfo(clientProgramPath()).isExecutable(), qPrintable(clientProgramPath()));
    VERIFY_REAL_CORE();
}

void DiagnosticTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    isolateUserDirectories(m_dir->path());
    m_node = std::make_unique<LocalTestNode>();
    // A port free at this moment, passed as --test-port; it is chosen before the node is started
    // in the test function.
    m_port = freeLocalPort();
}

void DiagnosticTest::cleanup()
{
    m_node.reset();
    m_dir.reset();
}

// Compact JSON is padded with trailing spaces, which keep it valid, so the file is exactly
// padToSize bytes: a 300-byte object padded to 65536 gets 65236 spaces. Every call overwrites the
// same node.json, and an empty path comes back if it cannot be opened.
QString DiagnosticTest::writeNodeFile(const QJsonObject &node, int padToSize)
{
    QByteArray text = QJsonDocument(node).toJson(QJsonDocument::Compact);
    if (padToSize > 0)
        text.append(QByteArray(padToSize - text.size(), ' '));
    const QString path = m_dir->filePath("node.json");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write(text);
    return path;
}

QStringList DiagnosticTest::standardArguments(const QString &nodePath) const
{
    // --test-url points at the responder's /cdn-cgi/trace path, on which the tests count requests;
    // --test-port is the free port from init.
    return {"--diagnose-connection", "--test-node", nodePath, "--test-report", reportPath(),
            "--test-url", m_node->responder().url("/cdn-cgi/trace").toString(),
            "--test-port", QString::number(m_port)};
}

Run DiagnosticTest::run(const QStringList &arguments, const QString &reportPath)
{
    Run result;
    QProcess process;
    // Merged channels put stderr into output too, so the messages passed to QVERIFY2 show
    // everything the client printed.
    process.setProcessChannelMode(QProcess::MergedChannels);
    QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    process.start(clientProgramPath(), arguments);
    // The responder lives in this process: keep its event loop turning meanwhile.
    if (!finished.wait(120000)) {
        process.kill();
        process.waitForFinished();
        // After a timeout the returned Run keeps exitCode -1 and no report is read.
        return result;
    }
    result.output = process.readAll();
    if (process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    // The report is read whatever the exit code, since failing runs also write one; an empty
    // reportPath makes both exists() and open() fail.
    QFile report(reportPath);
    result.reportExists = report.exists();
    if (report.open(QIODevice::ReadOnly))
        result.report = QJsonDocument::fromJson(report.readAll()).object();
    return result;
}

void DiagnosticTest::verifyNothingLeftBehind()
{
    QDir runtime(dataDirectory() + "/runtime");
    // Any subdirectory left in runtime is an engine directory that was not removed; a missing
    // runtime directory gives an empty list and passes.
    QCOMPARE(runtime.entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
}

void DiagnosticTest::verifySecretAbsent(const QString &secret, const QByteArray &reportText)
{
    // An empty secret would be found in every file, so it is refused first; the secret is then
    // sought in the report text and in every file under the data directory, hidden ones included.
    QVERIFY(!secret.isEmpty());
    QVERIFY(!reportText.contains(secret.toUtf8()));
    QDirIterator files(dataDirectory(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int checked = 0;
    while (files.hasNext()) {
        QFile file(files.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(!file.readAll().contains(secret.toUtf8()), qPrintable(file.fileName()));
        ++checked;
    }
    // At least one file must have been read, otherwise the loop would pass without having checked
    // anything.
    QVERIFY(checked > 0);
}

void DiagnosticTest::fullRun_data()
{
    QTest::addColumn<TrojanServer::Implementation>("impl");
    QTest::newRow("trojan") << TrojanServer::Implementation::Trojan;
    QTest::newRow("sing-box") << TrojanServer::Implementation::SingBox;
}

void DiagnosticTest::fullRun()
{
    QFETCH(TrojanServer::Implementation, impl);
    QString error;
    QVERIFY2(m_node->start(&error, 1, impl), qPrintable(error));
    useOnlyTestRoots(m_node->certificates());
    const TrojanServer &server = m_node->server();

    const Run result = run(standardArguments(writeNodeFile(server.nodeObject(7))), reportPath());
    QVERIFY2(result.exitCode == 0, result.output.constData());
    const QJsonObject &report = result.report;

    // QJsonObject::keys() is sorted, so this pins the exact key set: a key added to or dropped
    // from the report fails here.
    QStringList keys = report.keys();
    QCOMPARE(keys, (QStringList{"core_version", "credentials_removed_after_start", "host", "log_directory",
                                "manage_system_proxy", "remote_port", "runtime_config_removed", "state_transitions",
                                "success", "system_proxy_applied", "system_proxy_restored", "tls_verification",
                                "transfers", "version"}));
    QCOMPARE(report.value("version").toString(), QStringLiteral("6.2.1"));
    QCOMPARE(report.value("host").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(report.value("remote_port").toInt(), int(server.port()));
    QCOMPARE(report.value("tls_verification").toBool(), true);
    QCOMPARE(report.value("log_directory").toString(), dataDirectory() + "/logs");
    // The full lifecycle of a clean run; any other order or an extra state fails.
    QCOMPARE(report.value("state_transitions").toArray(),
             (QJsonArray{"Starting", "Checking", "Connected", "Stopping", "Disconnected"}));
    QCOMPARE(report.value("credentials_removed_after_start").toBool(), true);
    QCOMPARE(report.value("runtime_config_removed").toBool(), true);
    QCOMPARE(report.value("manage_system_proxy").toBool(), false);
    QCOMPARE(report.value("system_proxy_applied").toBool(), false);
    QCOMPARE(report.value("system_proxy_restored").toBool(), true);
    QCOMPARE(report.value("success").toBool(), true);

    // The expected core version comes from version.json in the core directory under the directory
    // named by BRALLENVOX_BIN_DIR, not from a constant.
    QFile versionFile(qEnvironmentVariable("BRALLENVOX_BIN_DIR") + "/core/version.json");
    QVERIFY(versionFile.open(QIODevice::ReadOnly));
    const QString coreVersion = QJsonDocument::fromJson(versionFile.readAll()).object().value("version").toString();
    QVERIFY(!coreVersion.isEmpty());
    QCOMPARE(report.value("core_version").toString(), coreVersion);

    const QJsonArray transfers = report.value("transfers").toArray();
    // One transfer per protocol; sorting the names below makes the comparison independent of the
    // order in which the report lists them.
    QCOMPARE(transfers.size(), 2);
    QStringList protocols;
    for (const QJsonValue &value : transfers) {
        const QJsonObject transfer = value.toObject();
        protocols.append(transfer.value("protocol").toString());
        QCOMPARE(transfer.value("success").toBool(), true);
        QCOMPARE(transfer.value("http_status").toInt(), 200);
        QCOMPARE(transfer.value("network_error").toInt(), 0);
        QCOMPARE(transfer.value("message").toString(), QString());
        QVERIFY(transfer.value("bytes").toInt() > 0);
        QVERIFY(transfer.value("elapsed_ms").toInt() >= 0);
        // The responder saw the request arrive from the trojan server, not from us.
        QCOMPARE(transfer.value("exit_ip").toString(), server.exitAddress());
        // Without this, the equality above could not tell a transfer routed through the server
        // from a direct one.
        QVERIFY(server.exitAddress() != QLatin1String("127.0.0.1"));
    }
    protocols.sort();
    QCOMPARE(protocols, (QStringList{"HTTP", "SOCKS5"}));
    // One probe plus the two transfers, all through the node.
    QCOMPARE(m_node->responder().requestCount("/cdn-cgi/trace"), 3);

    const QList<QJsonObject> log = events();
    QCOMPARE(eventsNamed(log, "diagnostic_transfer").size(), 2);
    const QList<QJsonObject> completed = eventsNamed(log, "diagnostic_completed");
    QCOMPARE(completed.size(), 1);
    QCOMPARE(completed.first().value("success").toBool(), true);
    QCOMPARE(completed.first().value("report_saved").toBool(), true);
    // Verbose: the core's own output went to the log, and still holds no password.
    QVERIFY(!eventsNamed(log, "core_output").isEmpty());

    // The password must be absent from the report bytes, from every file under the data directory,
    // logs included, and from the client's console output.
    QFile reportFile(reportPath());
    QVERIFY(reportFile.open(QIODevice::ReadOnly));
    verifySecretAbsent(server.password(), reportFile.readAll());
    QVERIFY(!result.output.contains(server.password().toUtf8()));
    verifyNothingLeftBehind();
}

void DiagnosticTest::systemProxyIsAppliedAndPutBack()
{
    QString error;
    QVERIFY2(m_node->start(&error), qPrintable(error));
    useOnlyTestRoots(m_node->certificates());
    // The user's own settings, which must come back exactly.
    gsettings({"set", "org.gnome.system.proxy", "mode", "manual"});
    gsettings({"set", "org.gnome.system.proxy.http", "host", "corporate-proxy.test"});
    gsettings({"set", "org.gnome.system.proxy.http", "port", "3128"});
    gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", "['localhost', '10.0.0.0/8']"});
    const QString before = gsettings({"list-recursively", "org.gnome.system.proxy"});
    QVERIFY(before.contains("corporate-proxy.test"));
    // The keyfile inside the test directory shows gsettings writes to an isolated backend, so the
    // settings changed here are the test's own.
    QVERIFY(QFileInfo::exists(m_dir->filePath("config/glib-2.0/settings/keyfile")));

    // --test-system-proxy makes the run apply the proxy and put it back, as the
    // manage_system_proxy, applied and restored flags confirm.
    const Run result = run(standardArguments(writeNodeFile(m_node->server().nodeObject(1))) << "--test-system-proxy",
                           reportPath());
    QVERIFY2(result.exitCode == 0, result.output.constData());
    QCOMPARE(result.report.value("manage_system_proxy").toBool(), true);
    QCOMPARE(result.report.value("system_proxy_applied").toBool(), true);
    QCOMPARE(result.report.value("system_proxy_restored").toBool(), true);
    QCOMPARE(result.report.value("success").toBool(), true);
    // The whole schema listing, ignore-hosts included, must equal the text taken before the run.
    QCOMPARE(gsettings({"list-recursively", "org.gnome.system.proxy"}), before);
    // A recovery file left behind would give the next restore run work; after a clean restore none
    // remains.
    QVERIFY(!QFileInfo::exists(dataDirectory() + "/proxy-recovery.json"));
}

void DiagnosticTest::terminationSignalStopsTheRunInOrder_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void DiagnosticTest::terminationSignalStopsTheRunInOrder()
{
    QFETCH(int, signalNumber);
    QString error;
    QVERIFY2(m_node->start(&error), qPrintable(error));
    useOnlyTestRoots(m_node->certificates());
    // Automatic mode with a configuration URL, a different starting state from the manual settings
    // of the previous test, must come back just as exactly.
    gsettings({"set", "org.gnome.system.proxy", "mode", "auto"});
    gsettings({"set", "org.gnome.system.proxy", "autoconfig-url", "http://wpad.corp.test/wpad.dat"});
    const QString before = gsettings({"list-recursively", "org.gnome.system.proxy"});
    QVERIFY(before.contains("wpad.corp.test"));

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    // The engine's probe is answered. The first transfer proves the run is connected with
    // the system proxy applied: it and every later request hang, and the signal goes out.
    const QString trace = QStringLiteral("/cdn-cgi/trace");
    HttpsResponder &responder = m_node->responder();
    // The lambda's context object is process, so the connection goes with it. The first trace
    // request is the engine's probe; on the second, the first transfer, the path is made to hang
    // and the signal is sent, and the count check makes that happen exactly once.
    connect(&responder, &HttpsResponder::requestReceived, &process, [&](const QString &path) {
        if (path != trace || responder.requestCount(trace) != 2)
            return;
        responder.setStatus(trace, 0);
        ::kill(pid_t(process.processId()), signalNumber);
    });
    process.start(clientProgramPath(), standardArguments(writeNodeFile(m_node->server().nodeObject(1)))
                                               << "--test-system-proxy");
    if (!finished.wait(120000)) {
        process.kill();
        process.waitForFinished();
        QFAIL("the diagnostic did not end");
    }
    const QByteArray output = process.readAll();
    QVERIFY2(process.exitStatus() == QProcess::NormalExit, output.constData());
    // A normal exit with code 1, not death by the signal, shows the run stopped through its own
    // handling.
    QCOMPARE(process.exitCode(), 1);

    QFile reportFile(reportPath());
    QVERIFY2(reportFile.open(QIODevice::ReadOnly), output.constData());
    const QJsonObject report = QJsonDocument::fromJson(reportFile.readAll()).object();
    QCOMPARE(report.value("error").toString(), QStringLiteral("Diagnostic stopped by a termination signal"));
    QCOMPARE(report.value("success").toBool(), false);
    QCOMPARE(report.value("system_proxy_applied").toBool(), true);
    QCOMPARE(report.value("system_proxy_restored").toBool(), true);
    QCOMPARE(report.value("state_transitions").toArray(),
             (QJsonArray{"Starting", "Checking", "Connected", "Stopping", "Disconnected"}));
    // The interrupted transfer is not recorded, so the list is empty although the run reached
    // Connected.
    QCOMPARE(report.value("transfers").toArray(), QJsonArray());
    QCOMPARE(gsettings({"list-recursively", "org.gnome.system.proxy"}), before);
    QVERIFY(!QFileInfo::exists(dataDirectory() + "/proxy-recovery.json"));
    verifyNothingLeftBehind();
    const QList<QJsonObject> completed = eventsNamed(events(), "diagnostic_completed");
    QCOMPARE(completed.size(), 1);
    // The report written after the signal counts as saved in the single completion event.
    QCOMPARE(completed.first().value("report_saved").toBool(), true);
}

void DiagnosticTest::reportValuesAreRedacted()
{
    QString error;
    QVERIFY2(m_node->start(&error), qPrintable(error));
    useOnlyTestRoots(m_node->certificates());
    const TrojanServer &server = m_node->server();
    // The endpoint echoes the node password as the exit address: a value from outside
    // that the report must not carry as it came.
    m_node->responder().setPeerLabel(server.processId(), server.password());

    const Run result = run(standardArguments(writeNodeFile(server.nodeObject(1))), reportPath());
    QVERIFY2(result.exitCode == 0, result.output.constData());
    const QJsonArray transfers = result.report.value("transfers").toArray();
    QCOMPARE(transfers.size(), 2);
    // Both transfers report exit_ip as the fixed [redacted] text instead of the echoed password.
    for (const QJsonValue &transfer : transfers)
        QCOMPARE(transfer.toObject().value("exit_ip").toString(), QStringLiteral("[redacted]"));
    // Redaction covers the values only: the keys stay as they are.
    QCOMPARE(result.report.value("credentials_removed_after_start").toBool(), true);

    QFile reportFile(reportPath());
    QVERIFY(reportFile.open(QIODevice::ReadOnly));
    // Beyond the report, the check covers the logs, where the echoed value could also have landed.
    verifySecretAbsent(server.password(), reportFile.readAll());
}

void DiagnosticTest::rejectedInput_data()
{
    QTest::addColumn<QStringList>("arguments"); // NODE, REPORT, URL and PORT are filled in
    QTest::addColumn<int>("nodeFileSize");      // 0: as serialised
    QTest::addColumn<QByteArray>("nodeText");   // empty: a valid node

    // Placeholders are swapped for real values in rejectedInput; `with` copies the full list and
    // replaces the value following the given option.
    const QStringList all{"--diagnose-connection", "--test-node", "NODE", "--test-report", "REPORT",
                          "--test-url", "URL", "--test-port", "PORT"};
    auto with = [&all](const QString &option, const QString &value) {
        QStringList arguments = all;
        arguments[arguments.indexOf(option) + 1] = value;
        return arguments;
    };
    // One byte over the largest node file size, which engineFailure shows is still accepted.
    QTest::newRow("node file of 65537 bytes") << all << 65537 << QByteArray();
    // Ports outside 1 to 65535, or not numeric at all, are refused.
    QTest::newRow("port 0") << with("--test-port", "0") << 0 << QByteArray();
    QTest::newRow("port 65536") << with("--test-port", "65536") << 0 << QByteArray();
    QTest::newRow("port x") << with("--test-port", "x") << 0 << QByteArray();
    QTest::newRow("http test URL") << with("--test-url", "http://127.0.0.1/cdn-cgi/trace") << 0 << QByteArray();
    // all.mid(0, 3) + all.mid(5) drops indices 3 and 4, "--test-report" and "REPORT", keeping the
    // other seven items.
    QTest::newRow("no report path") << QStringList(all.mid(0, 3) + all.mid(5)) << 0 << QByteArray();
    QTest::newRow("node is an array") << all << 0 << QByteArray("[{\"id\": 1}]");
    QTest::newRow("node is an empty object") << all << 0 << QByteArray("{}");
    QTest::newRow("node is not JSON") << all << 0 << QByteArray("remoteAddr=127.0.0.1");
    QTest::newRow("node file missing") << with("--test-node", "MISSING") << 0 << QByteArray();
    QTest::newRow("node file is a FIFO") << with("--test-node", "FIFO") << 0 << QByteArray();
    // Even a symbolic link to a valid node file is refused.
    QTest::newRow("node file is a link to a node file") << with("--test-node", "LINK") << 0 << QByteArray();
    QTest::newRow("unknown option") << all + QStringList{"--test-everything"} << 0 << QByteArray();
}

void DiagnosticTest::rejectedInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, nodeFileSize);
    QFETCH(QByteArray, nodeText);
    QString error;
    QVERIFY2(m_node->start(&error), qPrintable(error));

    // A valid node file is always written first, padded for the 65537 row; nodeText then
    // overwrites it when given.
    QString nodePath = writeNodeFile(m_node->server().nodeObject(1), nodeFileSize);
    if (!nodeText.isEmpty()) {
        QFile file(nodePath);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(nodeText);
    }
    // The ^ and $ anchors replace only items that are exactly the placeholder, so options such as
    // --test-node are left alone.
    arguments.replaceInStrings(QRegularExpression("^NODE$"), nodePath);
    arguments.replaceInStrings(QRegularExpression("^MISSING$"), m_dir->filePath("missing.json"));
    // Nobody ever writes to the FIFO: opening it for reading must not wait for a writer.
    if (arguments.contains("FIFO")) {
        const QString fifo = m_dir->filePath("node.fifo");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        arguments.replaceInStrings(QRegularExpression("^FIFO$"), fifo);
    }
    if (arguments.contains("LINK")) {
        const QString link = m_dir->filePath("node-link.json");
        QVERIFY(QFile::link(nodePath, link));
        arguments.replaceInStrings(QRegularExpression("^LINK$"), link);
    }
    arguments.replaceInStrings(QRegularExpression("^REPORT$"), reportPath());
    arguments.replaceInStrings(QRegularExpression("^URL$"), m_node->responder().url("/cdn-cgi/trace").toString());
    arguments.replaceInStrings(QRegularExpression("^PORT$"), QString::number(m_port));

    const Run result = run(arguments, reportPath());
    // Exit 2 with no report, no connection_requested event and no request at the responder: each
    // rejection happens before any connection attempt.
    QVERIFY2(result.exitCode == 2, result.output.constData());
    QVERIFY(!result.reportExists);
    QVERIFY(eventsNamed(events(), "connection_requested").isEmpty());
    QCOMPARE(m_node->responder().requestCount("/cdn-cgi/trace"), 0);
}

void DiagnosticTest::reportPathThatIsNotAFileIsLeftAlone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("character device") << "device";
    QTest::newRow("link to a file") << "link";
    QTest::newRow("dangling link") << "dangling link";
}

void DiagnosticTest::reportPathThatIsNotAFileIsLeftAlone()
{
    QFETCH(QString, kind);
    QString error;
    QVERIFY2(m_node->start(&error), qPrintable(error));
    useOnlyTestRoots(m_node->certificates());

    const QString target = m_dir->filePath("elsewhere.txt");
    const QByteArray targetText("not the report\n");
    const QByteArray path = QFile::encodeName(reportPath());
    if (kind == "fifo") {
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    } else if (kind == "device") {
        // A node of its own in the test directory (the null device's numbers): replacing
        // it would harm nothing, yet shows what would happen to a real one.
        if (::mknod(path.constData(), S_IFCHR | 0600, makedev(1, 3)) != 0)
            QSKIP("creating a device node needs privileges this run does not have");
    } else {
        if (kind == "link") {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(targetText);
        }
        // For both link kinds the report path becomes a symbolic link to elsewhere.txt, which
        // exists only for "link"; the dangling link points at nothing.
        QVERIFY(QFile::link(target, reportPath()));
    }
    struct stat before {};
    // lstat describes the path itself, not a link's target, so inode and mode below show whether
    // the entry was replaced.
    QCOMPARE(::lstat(path.constData(), &before), 0);

    // run gets an empty report path, so it reads no report.
    const Run result = run(standardArguments(writeNodeFile(m_node->server().nodeObject(1))), QString());
    QVERIFY2(result.exitCode == 2, result.output.constData());
    QVERIFY2(result.output.contains("is not a regular file"), result.output.constData());
    struct stat after {};
    QCOMPARE(::lstat(path.constData(), &after), 0);
    // Same inode and mode: the entry was neither replaced by a new file nor changed in type.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    if (kind == "link") {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), targetText);
    }
    // Writing through the dangling link would have created the target.
    if (kind == "dangling link")
        QVERIFY(!QFileInfo::exists(target));
    QVERIFY(eventsNamed(events(), "connection_requested").isEmpty());
}

void DiagnosticTest::engineFailure_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("nodeFileSize"); // 0: as serialised
    QTest::newRow("wrong password") << "password" << 0;
    QTest::newRow("nobody listens on the node port") << "port" << 0;
    // 65,536 bytes is the largest node file that is read: the run goes ahead.
    QTest::newRow("node file of 65536 bytes, nobody listens") << "port" << 65536;
}

void DiagnosticTest::engineFailure()
{
    QFETCH(QString, failure);
    QFETCH(int, nodeFileSize);
    QString error;
    QVERIFY2(m_node->start(&error), qPrintable(error));
    useOnlyTestRoots(m_node->certificates());
    QJsonObject node = m_node->server().nodeObject(1);
    // The wrong-password row keeps the real address; the other rows send the client to a port on
    // which nothing was listening when it was chosen.
    if (failure == "password")
        node.insert("password", m_node->server().password() + "-wrong");
    else
        node.insert("remotePort", freeLocalPort());
    const QString nodePath = writeNodeFile(node, nodeFileSize);
    // Confirms the padding produced exactly 65536 bytes, the largest size accepted.
    if (nodeFileSize > 0)
        QCOMPARE(QFileInfo(nodePath).size(), qint64(nodeFileSize));

    const Run result = run(standardArguments(nodePath), reportPath());
    QVERIFY2(result.exitCode == 1, result.output.constData());
    const QJsonObject &report = result.report;
    // The exact user-facing error text, compared literally.
    QCOMPARE(report.value("error").toString(),
             QStringLiteral("无法通过该节点访问检测站点，系统代理未启用。请查看日志。"));
    QCOMPARE(report.value("transfers").toArray(), QJsonArray());
    QCOMPARE(report.value("success").toBool(), false);
    // Absent rather than false in a run that never connected.
    QVERIFY(!report.contains("credentials_removed_after_start"));
    QCOMPARE(report.value("runtime_config_removed").toBool(), true);
    QCOMPARE(report.value("system_proxy_restored").toBool(), true);
    const QJsonArray states = report.value("state_transitions").toArray();
    QVERIFY(!states.contains(QJsonValue("Connected")));
    QCOMPARE(states.first().toString(), QStringLiteral("Starting"));
    QCOMPARE(m_node->responder().requestCount("/cdn-cgi/trace"), 0);
    // With a wrong password the server counted at least one connection sent to its fallback, so
    // the client reached the server and failed there.
    if (failure == "password")
        QVERIFY(m_node->server().fallbackConnectionCount() > 0);

    QFile reportFile(reportPath());
    QVERIFY(reportFile.open(QIODevice::ReadOnly));
    // The password sought is the one in the node file, the wrong one in that row.
    verifySecretAbsent(node.value("password").toString(), reportFile.readAll());
    verifyNothingLeftBehind();
}

void DiagnosticTest::reportDirectoryMissing()
{
    QString error;
    QVERIFY2(m_node->start(&error), qPrintable(error));
    useOnlyTestRoots(m_node->certificates());
    // The report lies in a directory that does not exist and is not created.
    const QString missing = m_dir->filePath("no-such-directory/report.json");
    QStringList arguments = standardArguments(writeNodeFile(m_node->server().nodeObject(1)));
    arguments[arguments.indexOf("--test-report") + 1] = missing;

    const Run result = run(arguments, missing);
    // Exit 1 although the connection checks succeeded, as the completion event shows: failing to
    // save the report fails the run.
    QVERIFY2(result.exitCode == 1, result.output.constData());
    QVERIFY(!result.reportExists);
    const QList<QJsonObject> completed = eventsNamed(events(), "diagnostic_completed");
    QCOMPARE(completed.size(), 1);
    QCOMPARE(completed.first().value("report_saved").toBool(), false);
    QCOMPARE(completed.first().value("success").toBool(), true); // the run itself passed
}

QTEST_GUILESS_MAIN(DiagnosticTest)
#include "tst_diagnostic.moc"
