/*
 * Checks the local test node end to end. A real sing-box client, with a mixed HTTP/SOCKS5 inbound
 * and one trojan outbound, is pointed at each started server, and a Qt network manager fetches the
 * node's probe URLs through it. Tests cover both server kinds with both proxy types, a wrong
 * password, the responder's status overrides and stall, and whether stop() ends the server
 * processes. Each test gets a fresh temporary directory, isolated user directories and a new
 * LocalTestNode. initTestCase stops the run when the real core is absent.
 */
#include "support/childprocess.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

// Registers the two enum types so QTest data columns can hold them.
Q_DECLARE_METATYPE(TrojanServer::Implementation)
Q_DECLARE_METATYPE(QNetworkProxy::ProxyType)

namespace {

// status stays 0 when no HTTP response arrived; body stays empty when the reply was no longer
// open.
struct Fetched
{
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
};

// Blocks on the finished signal. The transfer timeout cancels a stalled request after timeoutMs,
// and the spy waits 5 s longer so that cancellation is seen. The reply is deleted later, after its
// data is copied out.
Fetched fetch(QNetworkAccessManager *manager, const QUrl &url, int timeoutMs = 10000)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    QNetworkReply *reply = manager->get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(timeoutMs + 5000);
    Fetched result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.error = reply->error();
    if (reply->isOpen())
        result.body = reply->readAll();
    reply->deleteLater();
    return result;
}

QString exitAddressIn(const QByteArray &body)
{
    const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("(?:^|\n)ip=([^\r\n]+)")).match(QString::fromUtf8(body));
    return match.hasMatch() ? match.captured(1) : QString();
}

// A bare sing-box client: a mixed (HTTP + SOCKS5) listener in front of one trojan outbound.
class CoreClient
{
public:
    // Up to three attempts, each with a newly probed port and a rewritten client.json. It returns
    // true once a TCP connect to the mixed inbound succeeds within 10 s. When the process exits
    // early or never listens, error gets its output and the next attempt begins.
    bool start(const QString &directory, const TrojanServer &server, const QString &password,
               const QString &caPath, QString *error)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = freeLocalPort();
            const QJsonObject configuration{
                {"log", QJsonObject{{"level", "warn"}}},
                {"inbounds", QJsonArray{QJsonObject{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}},
                {"outbounds",
                 QJsonArray{QJsonObject{
                         {"type", "trojan"}, {"tag", "node"}, {"server", "127.0.0.1"},
                         {"server_port", server.port()}, {"password", password},
                         {"tls", QJsonObject{{"enabled", true}, {"server_name", server.serverName()},
                                             {"certificate_path", caPath}}}}}},
                {"route", QJsonObject{{"final", "node"}}},
            };
            // Every attempt truncates and rewrites the same file. certificate_path makes the
            // client trust the test CA for the server name.
            const QString path = directory + QStringLiteral("/client.json");
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                *error = QStringLiteral("cannot write %1").arg(path);
                return false;
            }
            file.write(QJsonDocument(configuration).toJson());
            file.close();

            // Replacing the pointer destroys the previous attempt's process object.
            process = std::make_unique<ChildProcess>();
            process->setProcessChannelMode(QProcess::MergedChannels);
            process->start(coreBinaryPath(), {"run", "-c", path});
            if (!process->waitForStarted(5000)) {
                *error = process->errorString();
                return false;
            }
            QElapsedTimer timer;
            timer.start();
            // The loop ends as soon as the process exits; waitForFinished(20) also paces the
            // connect attempts.
            while (timer.elapsed() < 10000 && !process->waitForFinished(20)) {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, port);
                if (socket.waitForConnected(200))
                    return true;
            }
            *error = QString::fromLocal8Bit(process->readAll());
        }
        return false;
    }

    // The manager belongs to owner and goes away with the client. The proxy type decides whether
    // it talks HTTP or SOCKS5 to the mixed inbound.
    QNetworkAccessManager *manager(QNetworkProxy::ProxyType type)
    {
        auto *manager = new QNetworkAccessManager(&owner);
        manager->setProxy(QNetworkProxy(type, QStringLiteral("127.0.0.1"), port));
        return manager;
    }

    quint16 port = 0;
    std::unique_ptr<ChildProcess> process;
    QObject owner;
};

} // namespace

class LocalTestNodeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void coreReachesResponderThroughEveryServer_data();
    void coreReachesResponderThroughEveryServer();
    void wrongPasswordFails_data();
    void wrongPasswordFails();
    void responderAnswersAsTold();
    void stopEndsTheServerProcesses();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LocalTestNode> m_node;
};

void LocalTestNodeTest::initTestCase()
{
    VERIFY_REAL_CORE();
}

void LocalTestNodeTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Done before LocalTestNode is made, so its child processes inherit the private directories.
    isolateUserDirectories(m_dir->path());
    m_node = std::make_unique<LocalTestNode>();
}

void LocalTestNodeTest::cleanup()
{
    // The node and its processes go before the directory they may use.
    m_node.reset();
    m_dir.reset();
}

void LocalTestNodeTest::coreReachesResponderThroughEveryServer_data()
{
    QTest::addColumn<TrojanServer::Implementation>("impl");
    QTest::addColumn<QNetworkProxy::ProxyType>("proxyType");
    QTest::newRow("trojan, http proxy") << TrojanServer::Implementation::Trojan << QNetworkProxy::HttpProxy;
    QTest::newRow("trojan, socks5") << TrojanServer::Implementation::Trojan << QNetworkProxy::Socks5Proxy;
    QTest::newRow("sing-box, http proxy") << TrojanServer::Implementation::SingBox << QNetworkProxy::HttpProxy;
    QTest::newRow("sing-box, socks5") << TrojanServer::Implementation::SingBox << QNetworkProxy::Socks5Proxy;
}

void LocalTestNodeTest::coreReachesResponderThroughEveryServer()
{
    QFETCH(TrojanServer::Implementation, impl);
    QFETCH(QNetworkProxy::ProxyType, proxyType);
    QString error;
    // Two servers. The CA is trusted in Qt only after start, because the node makes the
    // certificates.
    QVERIFY2(m_node->start(&error, 2, impl), qPrintable(error));
    TestCertificates::trustInQt(m_node->certificates().caCertificatePath());

    QCOMPARE(m_node->nodes().size(), 2);
    for (int index = 0; index < m_node->serverCount(); ++index) {
        const TrojanServer &server = m_node->server(index);
        const QJsonObject node = m_node->nodes().at(index).toObject();
        // Each node record must match its server's port and password, and carry node.test as its
        // sni.
        QCOMPARE(node.value("remotePort").toInt(), int(server.port()));
        QCOMPARE(node.value("password").toString(), server.password());
        QCOMPARE(node.value("sni").toString(), QStringLiteral("node.test"));

        // A new client for each server, writing its configuration into the shared temporary
        // directory.
        CoreClient client;
        QVERIFY2(client.start(m_dir->path(), server, server.password(),
                              m_node->certificates().caCertificatePath(), &error),
                 qPrintable(error));
        QNetworkAccessManager *manager = client.manager(proxyType);

        // probeUrls entry 0 must answer 204, and entry 1 is the trace page whose ip= line shows
        // the exit address.
        const Fetched noContent = fetch(manager, m_node->probeUrls().at(0));
        QCOMPARE(noContent.error, QNetworkReply::NoError);
        QCOMPARE(noContent.status, 204);
        const Fetched trace = fetch(manager, m_node->probeUrls().at(1));
        QCOMPARE(trace.status, 200);
        QCOMPARE(exitAddressIn(trace.body), QStringLiteral("127.0.0.%1").arg(index + 2));
        QCOMPARE(exitAddressIn(trace.body), server.exitAddress());
    }
    // One trace request per server, two in all.
    QCOMPARE(m_node->responder().requestCount("/cdn-cgi/trace"), 2);
}

void LocalTestNodeTest::wrongPasswordFails_data()
{
    QTest::addColumn<TrojanServer::Implementation>("impl");
    QTest::newRow("trojan") << TrojanServer::Implementation::Trojan;
    QTest::newRow("sing-box") << TrojanServer::Implementation::SingBox;
}

void LocalTestNodeTest::wrongPasswordFails()
{
    QFETCH(TrojanServer::Implementation, impl);
    QString error;
    QVERIFY2(m_node->start(&error, 1, impl), qPrintable(error));
    TestCertificates::trustInQt(m_node->certificates().caCertificatePath());

    CoreClient client;
    // client.start only waits for the local inbound, so it succeeds even though the password has
    // an extra "x".
    QVERIFY2(client.start(m_dir->path(), m_node->server(), m_node->server().password() + "x",
                          m_node->certificates().caCertificatePath(), &error),
             qPrintable(error));
    const Fetched trace = fetch(client.manager(QNetworkProxy::HttpProxy), m_node->probeUrls().at(1));
    // The fetch must fail with no HTTP status and never reach the responder. With the trojan
    // program, exactly one connection must have reached the fallback.
    QVERIFY(trace.error != QNetworkReply::NoError);
    QCOMPARE(trace.status, 0);
    QCOMPARE(m_node->responder().requestCount("/cdn-cgi/trace"), 0);
    if (impl == TrojanServer::Implementation::Trojan)
        QCOMPARE(m_node->server().fallbackConnectionCount(), 1);
}

void LocalTestNodeTest::responderAnswersAsTold()
{
    QString error;
    // Zero servers: only the responder is exercised, fetched directly without a proxy.
    QVERIFY2(m_node->start(&error, 0), qPrintable(error));
    TestCertificates::trustInQt(m_node->certificates().caCertificatePath());
    HttpsResponder &responder = m_node->responder();
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);

    const Fetched direct = fetch(&manager, responder.url("/cdn-cgi/trace?x=1"));
    QCOMPARE(direct.status, 200);
    QVERIFY(direct.body.startsWith("fl=1\nh=127.0.0.1:"));
    QCOMPARE(exitAddressIn(direct.body), QStringLiteral("127.0.0.1"));
    QCOMPARE(fetch(&manager, responder.url("/other")).status, 404);

    // setStatus overrides a path's status. Status 0 makes the responder hold the request, so the
    // 1000 ms transfer timeout cancels it.
    responder.setStatus("/generate_204", 500);
    QCOMPARE(fetch(&manager, responder.url("/generate_204")).status, 500);

    responder.setStatus("/cdn-cgi/trace", 0);
    const Fetched stalled = fetch(&manager, responder.url("/cdn-cgi/trace"), 1000);
    QCOMPARE(stalled.error, QNetworkReply::OperationCanceledError);
    // The stalled request is still counted, giving two trace requests in all.
    QCOMPARE(responder.requestCount("/cdn-cgi/trace"), 2);
    QCOMPARE(responder.requestCount("/generate_204"), 1);
}

void LocalTestNodeTest::stopEndsTheServerProcesses()
{
    QString error;
    QVERIFY2(m_node->start(&error, 2, TrojanServer::Implementation::Trojan), qPrintable(error));
    // Server 0's process ID and server 1's port are read before stop() so both can be checked
    // afterwards.
    const qint64 first = m_node->server(0).processId();
    const quint16 port = m_node->server(1).port();
    QVERIFY(first > 0);
    m_node->stop();
    // The /proc entry disappearing shows the process is gone, and the failed connect shows server
    // 1 no longer listens.
    QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(first)));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!socket.waitForConnected(1000));
}

QTEST_GUILESS_MAIN(LocalTestNodeTest)
#include "tst_localtestnode.moc"
