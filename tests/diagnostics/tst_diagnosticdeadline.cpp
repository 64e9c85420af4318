#include "diagnostics/diagnosticrun.h"
#include "log/eventlog.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

// The deadline path, in process so that the deadline can be short: the engine connects,
// then the test endpoint stops answering, and the run has to stop itself.
class DiagnosticDeadlineTest : public QObject
{
    Q_OBJECT

private slots:
    void deadlineStopsTheRun();
};

void DiagnosticDeadlineTest::deadlineStopsTheRun()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    isolateUserDirectories(dir.path());
    QVERIFY(initEventLog(dir.filePath("logs")));
    LocalTestNode node;
    QString error;
    QVERIFY2(node.start(&error), qPrintable(error));
    useOnlyTestRoots(node.certificates());

    const QString trace = QStringLiteral("/cdn-cgi/trace");
    HttpsResponder &responder = node.responder();
    // The engine's probe is answered; both transfers after it hang.
    connect(&responder, &HttpsResponder::requestReceived, this, [&responder, &trace](const QString &path) {
        if (path == trace && responder.requestCount(trace) >= 2)
            responder.setStatus(trace, 0);
    });

    DiagnosticInput input;
    input.node = node.server().nodeObject(1);
    input.reportPath = dir.filePath("report.json");
    input.port = freeLocalPort();
    input.testUrl = responder.url(trace);
    DiagnosticRun run(input);
    run.setDeadlineMs(3000);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(run.exec(), 1);
    const qint64 elapsed = clock.elapsed();

    QFile file(input.reportPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    const QJsonObject report = QJsonDocument::fromJson(text).object();
    QVERIFY2(elapsed < 14000, text.constData()); // well before any transfer time-out
    QCOMPARE(report.value("error").toString(), QStringLiteral("Diagnostic deadline exceeded"));
    QCOMPARE(report.value("state_transitions").toArray(),
             (QJsonArray{"Starting", "Checking", "Connected", "Stopping", "Disconnected"}));
    // The hanging transfers ended only once the run was stopping: they do not count.
    QCOMPARE(report.value("transfers").toArray(), QJsonArray());
    QCOMPARE(report.value("credentials_removed_after_start").toBool(), true);
    QCOMPARE(report.value("runtime_config_removed").toBool(), true);
    QCOMPARE(report.value("success").toBool(), false);
    QCOMPARE(responder.requestCount(trace), 3);
    QCOMPARE(QDir(dir.filePath("data/Brallenvox/runtime")).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList());
}

QTEST_GUILESS_MAIN(DiagnosticDeadlineTest)
#include "tst_diagnosticdeadline.moc"
