/*
 * Tests the process-wide event log, which writes one JSON object per line to client.jsonl under a
 * data directory found through XDG_DATA_HOME. Nothing is written before initialization. The slots
 * run in declaration order and share the log's state: writesNothingBeforeInit performs the only
 * init, and startRecordsHaveSortedKeys reads the records that init wrote before any later test
 * clears the files. Each later test calls clearLogFiles first, writes through logEvent or Qt's
 * message functions, and reads the result back with readRecords.
 */
#include "log/eventlog.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// 2 × 1024 × 1024 bytes; the rotation rows sit one byte under this size, exactly at it and past
// it.
constexpr qint64 kRotationSize = 2097152;

// Parses each newline-terminated line as a JSON object. The empty piece after the final newline is
// skipped, and a broken or non-object line clears *allValid and is skipped so counting continues.
// A file that cannot be opened gives an empty list with *allValid left true.
QList<QJsonObject> readRecords(const QString &file, bool *allValid = nullptr)
{
    QList<QJsonObject> records;
    QFile in(file);
    if (allValid)
        *allValid = true;
    if (!in.open(QIODevice::ReadOnly))
        return records;
    const QList<QByteArray> lines = in.readAll().split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        if (lines[i].isEmpty() && i == lines.size() - 1)
            break;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(lines[i], &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            if (allValid)
                *allValid = false;
            continue;
        }
        records.append(document.object());
    }
    return records;
}

void writeFileOfSize(const QString &path, qint64 size, char fill)
{
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // On failure QVERIFY returns only from this helper, but the test is still recorded as failed.
    QVERIFY(out.write(QByteArray(size, fill)) == size);
}

QByteArray firstBytes(const QString &path)
{
    QFile in(path);
    // One byte is enough to tell which generation a file came from, since each is filled with a
    // distinct digit.
    return in.open(QIODevice::ReadOnly) ? in.read(1) : QByteArray();
}

// Qt's permission flags without the "current user" copy: owner, group and others.
int ownerGroupOtherBits(const QString &path)
{
    return int(QFileInfo(path).permissions()) & 0x7077;
}

} // namespace

class EventLogTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void writesNothingBeforeInit();
    void startRecordsHaveSortedKeys();
    void logOwnFieldsReplaceCallerFields();
    void rotatesAtTwoMebibytes_data();
    void rotatesAtTwoMebibytes();
    void dropsOldestGeneration();
    void recreatesMissingLogFile();
    void concurrentWritersNeverInterleave();
    void messageHandlerLogsWarningsOnly();

private:
    QString logFile() const { return m_logDirectory + QStringLiteral("/client.jsonl"); }
    void clearLogFiles();

    QTemporaryDir m_home;
    QString m_logDirectory;
};

void EventLogTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    // This must be set before initEventLog so that the log and data directories are created inside
    // the temporary home.
    qputenv("XDG_DATA_HOME", m_home.path().toLocal8Bit());
    m_logDirectory = m_home.path() + QStringLiteral("/Brallenvox/logs");
}

void EventLogTest::clearLogFiles()
{
    // Removes the live file and the three kept generations; QFile::remove simply returns false for
    // those that are missing.
    for (const QString &suffix : {QString(), QStringLiteral(".1"), QStringLiteral(".2"), QStringLiteral(".3")})
        QFile::remove(logFile() + suffix);
}

void EventLogTest::writesNothingBeforeInit()
{
    logEvent(QStringLiteral("early"), {{QStringLiteral("a"), 1}});
    // The early event never reaches the file: the first record checked by the next test is
    // application_start.
    QVERIFY(logDirectory().isEmpty());
    QVERIFY(!QFile::exists(logFile()));

    QVERIFY(initEventLog());
    QCOMPARE(logDirectory(), m_logDirectory);
    QCOMPARE(dataDirectory(), m_home.path() + QStringLiteral("/Brallenvox"));
    // Only the owner may read, write and search the log directory, in Qt's flag layout.
    QCOMPARE(ownerGroupOtherBits(m_logDirectory), 0x7000);
}

void EventLogTest::startRecordsHaveSortedKeys()
{
    QFile in(logFile());
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QByteArray firstLine = in.readLine();
    QVERIFY(firstLine.endsWith("}\n"));
    // The keys must appear on the first line in this sorted order; each search starts at the
    // position of the previous key.
    const QList<QByteArray> keys = {"\"event\"", "\"log_directory\"", "\"pid\"", "\"utc\"", "\"version\""};
    int position = 0;
    for (const QByteArray &key : keys) {
        const int found = firstLine.indexOf(key, position);
        QVERIFY2(found >= position, key.constData());
        position = found;
    }
    const QList<QJsonObject> records = readRecords(logFile());
    QVERIFY(records.size() >= 2);
    QCOMPARE(records[0].value("event").toString(), QStringLiteral("application_start"));
    QCOMPARE(records[1].value("event").toString(), QStringLiteral("tls_runtime"));
    QVERIFY(records[1].value("supported").isBool());
    // The log file is readable and writable by its owner only.
    QCOMPARE(ownerGroupOtherBits(logFile()), 0x6000);
}

void EventLogTest::logOwnFieldsReplaceCallerFields()
{
    clearLogFiles();
    // The caller passes the log's own field names, and the log's values must win; the token field
    // is redacted because of its key.
    logEvent(QStringLiteral("probe"), {{"event", "forged"}, {"version", "0"}, {"pid", -1}, {"token", "abc"}});
    const QList<QJsonObject> records = readRecords(logFile());
    QCOMPARE(records.size(), 1);
    const QJsonObject record = records.first();
    QCOMPARE(record.value("event").toString(), QStringLiteral("probe"));
    QCOMPARE(record.value("version").toString(), QStringLiteral("6.2.1"));
    QCOMPARE(record.value("pid").toDouble(), double(QCoreApplication::applicationPid()));
    QCOMPARE(record.value("token").toString(), QStringLiteral("[redacted]"));
    const QDateTime utc = QDateTime::fromString(record.value("utc").toString(), Qt::ISODateWithMs);
    QVERIFY(utc.isValid());
    QVERIFY(record.value("utc").toString().endsWith(QLatin1Char('Z')));
    // utc is an ISO timestamp with milliseconds, marked as UTC and within a minute of now.
    QVERIFY(qAbs(utc.msecsTo(QDateTime::currentDateTimeUtc())) < 60000);
}

void EventLogTest::rotatesAtTwoMebibytes_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("rotated");
    QTest::newRow("one byte short") << kRotationSize - 1 << false;
    // The limit is inclusive: a file of exactly the limit is rotated before the next write.
    QTest::newRow("exactly the limit") << kRotationSize << true;
    QTest::newRow("past the limit") << kRotationSize + 10 << true;
}

void EventLogTest::rotatesAtTwoMebibytes()
{
    QFETCH(qint64, size);
    QFETCH(bool, rotated);
    clearLogFiles();
    writeFileOfSize(logFile(), size, 'x');

    logEvent(QStringLiteral("after_fill"));

    if (rotated) {
        // The old file moves to .1 unchanged, and the new record starts a fresh file.
        QCOMPARE(QFileInfo(logFile() + ".1").size(), size);
        const QList<QJsonObject> records = readRecords(logFile());
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().value("event").toString(), QStringLiteral("after_fill"));
    } else {
        QVERIFY(!QFile::exists(logFile() + ".1"));
        QVERIFY(QFileInfo(logFile()).size() > size);
    }
}

void EventLogTest::dropsOldestGeneration()
{
    clearLogFiles();
    // The live file is at the limit and each generation is tagged by its fill byte. After one
    // write each file moves down a slot, the old .3 content ('3') is gone, and no .4 is created.
    writeFileOfSize(logFile(), kRotationSize, '0');
    writeFileOfSize(logFile() + ".1", 10, '1');
    writeFileOfSize(logFile() + ".2", 10, '2');
    writeFileOfSize(logFile() + ".3", 10, '3');

    logEvent(QStringLiteral("rotated"));

    QCOMPARE(firstBytes(logFile() + ".1"), QByteArray("0"));
    QCOMPARE(firstBytes(logFile() + ".2"), QByteArray("1"));
    QCOMPARE(firstBytes(logFile() + ".3"), QByteArray("2"));
    QVERIFY(!QFile::exists(logFile() + ".4"));
    QCOMPARE(readRecords(logFile()).size(), 1);
}

void EventLogTest::recreatesMissingLogFile()
{
    clearLogFiles();
    // clearLogFiles removed the file the log writes to, so the next event must create it again.
    logEvent(QStringLiteral("fresh"));
    QCOMPARE(readRecords(logFile()).size(), 1);
}

void EventLogTest::concurrentWritersNeverInterleave()
{
    clearLogFiles();
    constexpr int kThreads = 8;
    constexpr int kRecordsPerThread = 400;
    // Each note begins with this registered value, so every record also exercises redaction while
    // the threads contend.
    addSensitiveValue(QStringLiteral("threaded-secret"));

    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(QThread::create([t] {
            for (int i = 0; i < kRecordsPerThread; ++i) {
                logEvent(QStringLiteral("threaded"),
                         {{"thread", t}, {"index", i}, {"note", QStringLiteral("threaded-secret ") + QString(200, 'n')}});
            }
        }));
    }
    for (auto &thread : threads)
        thread->start();
    for (auto &thread : threads)
        QVERIFY(thread->wait(60000));

    bool allValid = false;
    const QList<QJsonObject> records = readRecords(logFile(), &allValid);
    QVERIFY(allValid);
    // 8 × 400 = 3200 lines, all parseable, so no write was split or merged with another.
    QCOMPARE(records.size(), kThreads * kRecordsPerThread);
    QSet<int> seen;
    for (const QJsonObject &record : records) {
        QVERIFY(record.value("note").toString().startsWith(QStringLiteral("[redacted] ")));
        // thread × 400 + index is unique per record, so 3200 distinct keys means no record was
        // lost or written twice.
        seen.insert(record.value("thread").toInt() * kRecordsPerThread + record.value("index").toInt());
    }
    QCOMPARE(seen.size(), kThreads * kRecordsPerThread);
}

void EventLogTest::messageHandlerLogsWarningsOnly()
{
    clearLogFiles();
    qDebug("debug chatter");
    qWarning("disk almost full, password=pw1");
    qInfo("informational");

    const QList<QJsonObject> records = readRecords(logFile());
    // qDebug is not logged, while qWarning and qInfo are. severity holds Qt's QtMsgType value,
    // where QtWarningMsg is 1 and QtInfoMsg is 4.
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[0].value("event").toString(), QStringLiteral("qt_message"));
    QCOMPARE(records[0].value("severity").toInt(), 1);
    QCOMPARE(records[0].value("message").toString(), QStringLiteral("disk almost full, password=[redacted]"));
    QCOMPARE(records[1].value("severity").toInt(), 4);
}

QTEST_GUILESS_MAIN(EventLogTest)
#include "tst_eventlog.moc"
