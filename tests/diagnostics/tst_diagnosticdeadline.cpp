#include "diagnostics/diagnosticrun.h"
#include "log/eventlog.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

// The deadline path, in process so that the deadline can be moved: the engine connects,
// then the test endpoint stops answering, and the deadline passes while the transfers hang.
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
    DiagnosticInput input;
    input.node = Node::fromJson(node.server().nodeObject(1));
    input.reportPath = dir.filePath("report.json");
    input.port = freeLocalPort();
    input.testUrl = responder.url(trace);
    DiagnosticRun run(input);

    // The engine's probe is answered; both transfers after it hang. Once both are
    // hanging, the deadline is brought forward to now.
    connect(&responder, &HttpsResponder::requestReceived, this, [&](const QString &path) {
        if (path != trace || responder.requestCount(trace) < 2)
            return;
        responder.setStatus(trace, 0);
        if (responder.requestCount(trace) == 3)
            run.setDeadlineMs(0);
    });
    QCOMPARE(run.exec(), 1);

    QFile file(input.reportPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    const QJsonObject report = QJsonDocument::fromJson(text).object();
    QVERIFY2(report.value("error").toString() == QStringLiteral("Diagnostic deadline exceeded"), text.constData());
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
