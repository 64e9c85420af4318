/*
 * Unit-tests three free functions from the diagnostics code without running an engine: reading the
 * exit address from a trace body, saving the report as JSON, and choosing the probe URLs for a
 * test URL. Each data-driven test pairs a _data method that lists rows with a method that fetches
 * one row and compares. The save tests first set up what lies at the report path: an oversized
 * file, a missing directory, a FIFO or a symlink. They then check, through lstat and directory
 * listings, that the save either replaced the file whole or left everything exactly as it was.
 */
#include "diagnostics/diagnosticinput.h"
#include "diagnostics/diagnosticreport.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class DiagnosticReportTest : public QObject
{
    Q_OBJECT

private slots:
    void exitAddress_data();
    void exitAddress();
    void reportReplacesTheFileWhole();
    void reportInMissingDirectoryIsNotSaved();
    void reportOverSomethingElseIsNotSaved_data();
    void reportOverSomethingElseIsNotSaved();
    void probeUrls_data();
    void probeUrls();
};

void DiagnosticReportTest::exitAddress_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected"); // null: no exit_ip

    // The rows show the rules: only an "ip=" key at a line start counts, the first such line wins,
    // and a trailing carriage return is cut off. An empty value or an empty body yields a null
    // string rather than an empty one.
    QTest::newRow("trace body") << QByteArray("fl=1\nh=example\nip=203.0.113.7\nts=1\n") << "203.0.113.7";
    QTest::newRow("first line") << QByteArray("ip=2001:db8::1") << "2001:db8::1";
    QTest::newRow("carriage returns") << QByteArray("h=x\r\nip=198.51.100.2\r\nts=1\r\n") << "198.51.100.2";
    QTest::newRow("first of two") << QByteArray("ip=192.0.2.1\nip=192.0.2.2\n") << "192.0.2.1";
    QTest::newRow("not at a line start") << QByteArray("clip=192.0.2.1\n") << QString();
    QTest::newRow("empty value") << QByteArray("ip=\nts=1\n") << QString();
    QTest::newRow("empty body") << QByteArray() << QString();
}

void DiagnosticReportTest::exitAddress()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    const QString address = exitAddressFromTrace(body);
    // Comparing isNull first separates a null result from an empty one, which QCOMPARE on two
    // QStrings alone would treat as equal.
    QCOMPARE(address.isNull(), expected.isNull());
    QCOMPARE(address, expected);
}

void DiagnosticReportTest::reportReplacesTheFileWhole()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("report.json");
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // 10000 bytes is far longer than the new JSON, so any tail left over after the save would stop
    // the text from parsing or make it differ from the report.
    old.write(QByteArray(10000, 'x'));
    old.close();

    const QJsonObject report{{"success", true}, {"transfers", QJsonArray{QJsonObject{{"protocol", "HTTP"}}}}};
    QVERIFY(saveDiagnosticReport(path, report));
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray text = saved.readAll();
    QCOMPARE(QJsonDocument::fromJson(text).object(), report);
    QVERIFY(text.contains("\n    \"success\": true")); // indented
    // No other file is left in the directory after a successful save.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"report.json"});
}

void DiagnosticReportTest::reportInMissingDirectoryIsNotSaved()
{
    QTemporaryDir dir;
    QVERIFY(!saveDiagnosticReport(dir.filePath("missing/report.json"), QJsonObject{{"success", true}}));
    // A failed save must not create the missing parent directory.
    QVERIFY(!QFileInfo::exists(dir.filePath("missing")));
}

void DiagnosticReportTest::reportOverSomethingElseIsNotSaved_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("link to a file") << "link";
    QTest::newRow("dangling link") << "dangling link";
}

// What lies at the report path may change while the run goes on; the save looks again.
void DiagnosticReportTest::reportOverSomethingElseIsNotSaved()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath("report.json");
    const QString target = dir.filePath("elsewhere.txt");
    if (kind == "fifo") {
        // mkfifo returns 0 on success; the FIFO takes the place of the report file itself.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        if (kind == "link") {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("kept");
        }
        // For "link" the target exists with known contents; for "dangling link" the target is
        // never created.
        QVERIFY(QFile::link(target, path));
    }

    struct stat before {};
    // lstat reads the entry itself, not what a link points to, so inode and mode identify exactly
    // the FIFO or the link.
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &before), 0);

    QVERIFY(!saveDiagnosticReport(path, QJsonObject{{"success", true}}));
    struct stat after {};
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &after), 0);
    // The same inode and type bits show that the save neither replaced the entry nor followed it.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    if (kind == "link") {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("kept"));
    } else {
        // In the FIFO case the target never existed, and in the dangling case the save must not
        // have created it.
        QVERIFY(!QFileInfo(target).isFile());
    }
    QStringList expected{"report.json"};
    if (kind == "link")
        expected.prepend("elsewhere.txt");
    // QDir::System is needed for FIFOs and dangling links to be listed; the listing is sorted by
    // name, which is why "elsewhere.txt" is prepended.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), expected);
}

void DiagnosticReportTest::probeUrls_data()
{
    QTest::addColumn<QUrl>("testUrl");
    QTest::addColumn<QList<QUrl>>("expected");

    const QUrl check("https://www.gstatic.com/generate_204");
    const QUrl trace("https://www.cloudflare.com/cdn-cgi/trace");
    // The default test URL yields its own trace URL followed by the check URL. A test URL on the
    // check URL's host is probed alone, and any other host, here a local responder with a port,
    // gets the check URL appended.
    QTest::newRow("default test URL") << defaultDiagnosticTestUrl() << QList<QUrl>{trace, check};
    QTest::newRow("own host") << QUrl("https://www.gstatic.com/cdn-cgi/trace")
                              << QList<QUrl>{QUrl("https://www.gstatic.com/cdn-cgi/trace")};
    QTest::newRow("local responder") << QUrl("https://127.0.0.1:4433/cdn-cgi/trace")
                                     << QList<QUrl>{QUrl("https://127.0.0.1:4433/cdn-cgi/trace"), check};
}

void DiagnosticReportTest::probeUrls()
{
    QFETCH(QUrl, testUrl);
    QFETCH(QList<QUrl>, expected);
    QCOMPARE(diagnosticProbeUrls(testUrl), expected);
}

QTEST_GUILESS_MAIN(DiagnosticReportTest)
#include "tst_diagnosticreport.moc"
