// The connectivity probe on its own: through the real core as a plain local HTTP proxy to
// the HTTPS responder, through a port nobody listens on, and against an endpoint that
// never answers.
#include "proxy/connectionprobe.h"
#include "support/httpsresponder.h"
#include "support/testcertificates.h"
#include "support/testenvironment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

// Every test makes its own ConnectionProbe, all going through the one core and responder that
// initTestCase starts.
class ConnectionProbeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void passesThroughProxy_data();
    void passesThroughProxy();
    void failsOnRefusedPort();
    void timesOutOnSilentEndpoint();
    void cancelEmitsNothing();

private:
    // The first argument of each eventOccurred emission, the event name, in the order emitted.
    QStringList eventNames(const QSignalSpy &spy) const;

    QTemporaryDir m_directory;
    TestCertificates m_certificates;
    HttpsResponder m_responder;
    // The core acting only as a local HTTP proxy on m_proxyPort, killed in cleanupTestCase.
    QProcess m_core;
    quint16 m_proxyPort = 0;
};

void ConnectionProbeTest::initTestCase()
{
    QVERIFY(m_directory.isValid());
    VERIFY_REAL_CORE();
    QString error;
    // The responder's certificate is issued by the test CA for "probe.test"; trusting that CA in
    // Qt lets the probe's HTTPS requests verify it.
    QVERIFY2(m_certificates.create(m_directory.filePath("certificates"), {"probe.test"}, &error), qPrintable(error));
    TestCertificates::trustInQt(m_certificates.caCertificatePath());
    QVERIFY2(m_responder.start(m_certificates, &error), qPrintable(error));

    // The core as nothing more than an HTTP proxy that connects directly.
    m_proxyPort = freeLocalPort();
    const QJsonObject config{
        {"log", QJsonObject{{"level", "warn"}}},
        {"inbounds", QJsonArray{QJsonObject{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", m_proxyPort}}}},
        {"outbounds", QJsonArray{QJsonObject{{"type", "direct"}}}}};
    QFile file(m_directory.filePath("config.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(config).toJson());
    file.close();
    // Forwarded channels put the core's warnings into the test's own output.
    m_core.setProcessChannelMode(QProcess::ForwardedChannels);
    m_core.start(coreBinaryPath(), {"run", "-c", file.fileName()});
    QVERIFY2(m_core.waitForStarted(), qPrintable(m_core.errorString()));
    // waitForStarted only means the process exists; this polls until the port accepts TCP
    // connections, each attempt waiting up to 1 s and all of them up to 20 s.
    QTRY_VERIFY_WITH_TIMEOUT(
        [this] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_proxyPort);
            return socket.waitForConnected(1000);
        }(),
        20000);
}

void ConnectionProbeTest::cleanupTestCase()
{
    m_core.kill();
    m_core.waitForFinished();
}

void ConnectionProbeTest::init()
{
    // Sets back the statuses that tests change, such as the status 0 set by the timeout and cancel
    // tests.
    m_responder.setStatus("/generate_204", 204);
    m_responder.setStatus("/cdn-cgi/trace", 200);
}

QStringList ConnectionProbeTest::eventNames(const QSignalSpy &spy) const
{
    QStringList names;
    for (const QList<QVariant> &event : spy)
        names << event.at(0).toString();
    return names;
}

void ConnectionProbeTest::passesThroughProxy_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<bool>("passes");
    QTest::addColumn<QStringList>("events");

    // One URL tried logs proxy_probe_started then proxy_probe, so the expected event list shows
    // how many URLs the probe tried before deciding.
    const QStringList passedOnce{"proxy_probe_started", "proxy_probe"};
    QTest::newRow("first answers") << QStringList{"/generate_204", "/cdn-cgi/trace"} << true << passedOnce;
    // A 404 from the first URL sends the probe on to the second, whose 200 passes.
    QTest::newRow("second answers after a 404")
        << QStringList{"/missing", "/cdn-cgi/trace"} << true << (passedOnce + passedOnce);
    QTest::newRow("none answers 200 or 204") << QStringList{"/missing", "/other"} << false << (passedOnce + passedOnce);
    // With no URLs the probe logs nothing yet still ends, and it fails.
    QTest::newRow("no URLs") << QStringList{} << false << QStringList{};
}

void ConnectionProbeTest::passesThroughProxy()
{
    QFETCH(QStringList, paths);
    QFETCH(bool, passes);
    QFETCH(QStringList, events);

    QList<QUrl> urls;
    for (const QString &path : qAsConst(paths))
        urls << m_responder.url(path);
    ConnectionProbe probe;
    QSignalSpy passed(&probe, &ConnectionProbe::passed);
    QSignalSpy failed(&probe, &ConnectionProbe::failed);
    QSignalSpy logged(&probe, &ConnectionProbe::eventOccurred);
    probe.start(m_proxyPort, urls, 10000);
    // Exactly one of passed and failed must fire; the 20 s wait is twice the probe's 10 s timeout.
    QTRY_COMPARE_WITH_TIMEOUT(passed.size() + failed.size(), 1, 20000);
    QCOMPARE(passed.size(), passes ? 1 : 0);
    QCOMPARE(eventNames(logged), events);
    QVERIFY(!probe.isRunning());
    // The second argument of the last event is a JSON object whose "success" is true on a pass.
    if (passes)
        QCOMPARE(logged.last().at(1).toJsonObject().value("success").toBool(), true);
}

void ConnectionProbeTest::failsOnRefusedPort()
{
    // Counts requests to both paths the probe could reach.
    const auto requests = [this] {
        return m_responder.requestCount("/generate_204") + m_responder.requestCount("/cdn-cgi/trace");
    };
    const int requestsBefore = requests();
    ConnectionProbe probe;
    QSignalSpy passed(&probe, &ConnectionProbe::passed);
    QSignalSpy failed(&probe, &ConnectionProbe::failed);
    // A port just found free has no listener, so the connection to the proxy is refused; the
    // unchanged request count shows nothing reached the responder.
    probe.start(freeLocalPort(), {m_responder.url("/generate_204"), m_responder.url("/cdn-cgi/trace")}, 10000);
    QVERIFY(failed.wait(20000));
    // The failure carries a message.
    QVERIFY(!failed.first().at(0).toString().isEmpty());
    QCOMPARE(passed.size(), 0);
    QCOMPARE(requests(), requestsBefore);
}

void ConnectionProbeTest::timesOutOnSilentEndpoint()
{
    // Status 0 leaves the request unanswered, so the 500 ms timeout fires and proxy_probe_timeout
    // is logged before the final proxy_probe.
    m_responder.setStatus("/generate_204", 0);
    ConnectionProbe probe;
    QSignalSpy passed(&probe, &ConnectionProbe::passed);
    QSignalSpy failed(&probe, &ConnectionProbe::failed);
    QSignalSpy logged(&probe, &ConnectionProbe::eventOccurred);
    probe.start(m_proxyPort, {m_responder.url("/generate_204")}, 500);
    QVERIFY(failed.wait(20000));
    QCOMPARE(passed.size(), 0);
    QCOMPARE(eventNames(logged), (QStringList{"proxy_probe_started", "proxy_probe_timeout", "proxy_probe"}));
}

void ConnectionProbeTest::cancelEmitsNothing()
{
    m_responder.setStatus("/generate_204", 0);
    ConnectionProbe probe;
    QSignalSpy passed(&probe, &ConnectionProbe::passed);
    QSignalSpy failed(&probe, &ConnectionProbe::failed);
    QSignalSpy logged(&probe, &ConnectionProbe::eventOccurred);
    // Waiting until the request reaches the responder makes sure cancel lands while the request is
    // in flight.
    QSignalSpy arrived(&m_responder, &HttpsResponder::requestReceived);
    probe.start(m_proxyPort, {m_responder.url("/generate_204")}, 500);
    QVERIFY(arrived.wait(20000));
    probe.cancel();
    QVERIFY(!probe.isRunning());

    // A second probe with the same timeout, started later, times out after the first
    // one would have.
    ConnectionProbe later;
    QSignalSpy laterFailed(&later, &ConnectionProbe::failed);
    later.start(m_proxyPort, {m_responder.url("/generate_204")}, 500);
    // By the time `later` fails, the first probe's timeout has passed too, so its empty spies show
    // that cancel stopped both the outcome and any further event.
    QVERIFY(laterFailed.wait(20000));
    QCOMPARE(passed.size(), 0);
    QCOMPARE(failed.size(), 0);
    // Only the event logged before cancel remains.
    QCOMPARE(eventNames(logged), QStringList{"proxy_probe_started"});
}

QTEST_GUILESS_MAIN(ConnectionProbeTest)
#include "tst_connectionprobe.moc"
