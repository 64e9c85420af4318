#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

QString programPath()
{
    return qEnvironmentVariable("BRALLENVOX_BIN_DIR") + QStringLiteral("/brallenvox");
}

QList<QJsonObject> readLog(const QString &dataHome)
{
    QList<QJsonObject> records;
    QFile in(dataHome + QStringLiteral("/Brallenvox/logs/client.jsonl"));
    if (!in.open(QIODevice::ReadOnly))
        return records;
    for (const QByteArray &line : in.readAll().split('\n')) {
        if (!line.isEmpty())
            records.append(QJsonDocument::fromJson(line).object());
    }
    return records;
}

QStringList eventNames(const QList<QJsonObject> &records)
{
    QStringList names;
    for (const QJsonObject &record : records)
        names.append(record.value("event").toString());
    return names;
}

} // namespace

class StartupTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void restoreModeWithNothingToRestore();
    void unusableDataDirectoryExitsWithTwo_data();
    void unusableDataDirectoryExitsWithTwo();
    void earlierSwitchWins();
    void nearMissSwitchesStartTheWindowedClient_data();
    void nearMissSwitchesStartTheWindowedClient();

private:
    int run(const QStringList &arguments, QString *dataHome = nullptr);
    QProcessEnvironment environment() const;

    std::unique_ptr<QTemporaryDir> m_dir;
};

void StartupTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QProcessEnvironment StartupTest::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", m_dir->filePath("data"));
    env.insert("XDG_CONFIG_HOME", m_dir->filePath("config"));
    env.insert("XDG_RUNTIME_DIR", m_dir->path());
    env.insert("GSETTINGS_BACKEND", "keyfile");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

int StartupTest::run(const QStringList &arguments, QString *dataHome)
{
    QProcess process;
    QProcessEnvironment env = environment();
    if (dataHome)
        env.insert("XDG_DATA_HOME", *dataHome);
    process.setProcessEnvironment(env);
    process.start(programPath(), arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

void StartupTest::restoreModeWithNothingToRestore()
{
    QCOMPARE(run({"--restore-system-proxy"}), 0);

    QFile in(m_dir->filePath("data/Brallenvox/logs/client.jsonl"));
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QByteArray firstLine = in.readLine();
    QVERIFY(firstLine.startsWith("{\"event\":\"application_start\",\"log_directory\":"));
    QVERIFY(firstLine.contains(",\"pid\":"));
    QVERIFY(firstLine.indexOf("\"pid\"") < firstLine.indexOf("\"utc\""));
    QVERIFY(firstLine.indexOf("\"utc\"") < firstLine.indexOf("\"version\""));

    const QList<QJsonObject> records = readLog(m_dir->filePath("data"));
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
    QString blocked = m_dir->filePath("not-a-directory");
    QFile file(blocked);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    QCOMPARE(run(arguments, &blocked), 2);
    QCOMPARE(QFileInfo(blocked).size(), 0);
}

void StartupTest::earlierSwitchWins()
{
    run({"--verbose", "--diagnose-connection", "--restore-system-proxy"});
    QVERIFY(!eventNames(readLog(m_dir->filePath("data"))).contains("installer_proxy_recovery"));

    QCOMPARE(run({"--unknown", "--restore-system-proxy", "--diagnose-connection"}), 0);
    QVERIFY(eventNames(readLog(m_dir->filePath("data"))).contains("installer_proxy_recovery"));
}

void StartupTest::nearMissSwitchesStartTheWindowedClient_data()
{
    QTest::addColumn<QString>("argument");
    QTest::newRow("letter case") << "--Restore-System-Proxy";
    QTest::newRow("equals value") << "--restore-system-proxy=1";
    QTest::newRow("single dash") << "-diagnose-connection";
}

void StartupTest::nearMissSwitchesStartTheWindowedClient()
{
    QFETCH(QString, argument);
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(programPath(), {argument});
    QVERIFY(process.waitForStarted());

    // The windowed client keeps running; once its log is open, a termination request
    // must end it through the orderly quit path.
    QTRY_VERIFY_WITH_TIMEOUT(eventNames(readLog(m_dir->filePath("data"))).contains("tls_runtime"), 30000);
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);

    const QStringList names = eventNames(readLog(m_dir->filePath("data")));
    QVERIFY(!names.contains("installer_proxy_recovery"));
    QCOMPARE(names.count("application_exit"), 1);
}

QTEST_GUILESS_MAIN(StartupTest)
#include "tst_startup.moc"
