/*
 * Serves HTTPS on loopback for the tests. DescriptorServer hands each accepted descriptor to
 * acceptConnection, which wraps it in a QSslSocket with the leaf certificate and records the
 * connection's exit address. readRequests buffers decrypted bytes, cuts out complete requests by
 * header end and Content-Length, counts them and emits requestReceived. answer then builds the
 * reply from the fixed routes, status overrides and redirects. Per-socket state lives in
 * m_connections, so readRequests looks the socket up again after anything that can run other code.
 */
#include "support/httpsresponder.h"

#include "support/socketowner.h"
#include "support/testcertificates.h"

#include <QDateTime>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

namespace {

// Hands accepted descriptors to the responder before Qt wraps them in a plain socket.
class DescriptorServer : public QTcpServer
{
public:
    DescriptorServer(std::function<void(qintptr)> accept, QObject *parent)
        : QTcpServer(parent)
        , m_accept(std::move(accept))
    {
    }

protected:
    // Overriding incomingConnection keeps QTcpServer from wrapping the descriptor in its own
    // socket, so it can become a QSslSocket.
    void incomingConnection(qintptr descriptor) override { m_accept(descriptor); }

private:
    std::function<void(qintptr)> m_accept;
};

// Only the listed codes get their usual phrase; any other status goes out as "Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Names are compared lowercased, so `name` must be lowercase; the first matching line wins, and an
// absent header gives an empty value.
QByteArray headerValue(const QList<QByteArray> &lines, const QByteArray &name)
{
    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

// Headers that grow past 64 KiB without ending make readRequests drop the connection.
constexpr int kMaxHeaderSize = 64 * 1024;

} // namespace

HttpsResponder::HttpsResponder(QObject *parent)
    : QObject(parent)
{
}

HttpsResponder::~HttpsResponder()
{
    stop();
}

bool HttpsResponder::start(const TestCertificates &certs, QString *error)
{
    stop();
    QFile keyFile(certs.leafKeyPath());
    if (!keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(certs.leafKeyPath());
        return false;
    }
    // Only a PEM EC key is accepted.
    const QSslKey key(&keyFile, QSsl::Ec, QSsl::Pem);
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certs.leafCertificatePath());
    if (key.isNull() || chain.isEmpty()) {
        *error = QStringLiteral("unusable leaf certificate or key in %1").arg(certs.directory());
        return false;
    }
    m_tls = QSslConfiguration::defaultConfiguration();
    m_tls.setLocalCertificateChain(chain);
    m_tls.setPrivateKey(key);
    m_tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_tls.setProtocol(QSsl::TlsV1_2OrLater);

    m_server = new DescriptorServer([this](qintptr descriptor) { acceptConnection(descriptor); }, this);
    // Port 0 lets the system choose a free port; port() reads it back.
    if (!m_server->listen(QHostAddress::LocalHost, 0)) {
        *error = QStringLiteral("responder cannot listen: %1").arg(m_server->errorString());
        delete m_server;
        m_server = nullptr;
        return false;
    }
    // Counts restart with each start, while status overrides, redirects and peer labels are kept.
    m_requestCounts.clear();
    return true;
}

void HttpsResponder::stop()
{
    if (m_server) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
    // The map is cleared and this object's connections cut before aborting, so abort cannot
    // reenter dropConnection and delete a socket twice.
    const QList<QSslSocket *> sockets = m_connections.keys();
    m_connections.clear();
    for (QSslSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
}

quint16 HttpsResponder::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

QUrl HttpsResponder::url(const QString &path) const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(path));
}

int HttpsResponder::requestCount(const QString &path) const
{
    return m_requestCounts.value(path);
}

void HttpsResponder::setStatus(const QString &path, int status)
{
    m_statusOverrides.insert(path, status);
}

void HttpsResponder::setRedirect(const QString &path, const QByteArray &location)
{
    m_redirects.insert(path, location);
}

void HttpsResponder::setPeerLabel(qint64 pid, const QString &label)
{
    m_peerLabels.insert(pid, label);
}

QString HttpsResponder::exitAddressOf(const QSslSocket *socket) const
{
    // With labels registered, the connection is traced to the process holding its other end; an
    // owner among the labelled pids reports its label.
    if (!m_peerLabels.isEmpty()) {
        const qint64 owner = loopbackPeerProcess(socket->peerPort(), socket->localPort(),
                                                 m_peerLabels.keys());
        if (owner != 0)
            return m_peerLabels.value(owner);
    }
    QHostAddress address = socket->peerAddress();
    bool mapped = false;
    const QHostAddress v4(address.toIPv4Address(&mapped));
    return mapped ? v4.toString() : address.toString();
}

void HttpsResponder::acceptConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    Connection connection;
    // Resolved once per connection, at accept, and reused by every trace answer on it.
    connection.exitAddress = exitAddressOf(socket);
    m_connections.insert(socket, connection);
    socket->setSslConfiguration(m_tls);
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { readRequests(socket); });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] { dropConnection(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this, socket](QAbstractSocket::SocketError) { dropConnection(socket); });
    socket->startServerEncryption();
}

void HttpsResponder::dropConnection(QSslSocket *socket)
{
    // Both disconnected and errorOccurred can call this; a socket already removed is ignored.
    if (m_connections.remove(socket) == 0)
        return;
    socket->disconnect(this);
    socket->abort();
    // deleteLater, because this can run inside a signal the socket itself emitted.
    socket->deleteLater();
}

void HttpsResponder::readRequests(QSslSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    // One read may hold part of a request or several requests, so bytes collect in the
    // connection's buffer.
    it->buffer += socket->readAll();
    // Requests on one connection are answered in order; a stalled one holds the rest.
    while (!it->stalled) {
        const int end = it->buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (it->buffer.size() > kMaxHeaderSize)
                dropConnection(socket);
            return;
        }
        const QList<QByteArray> lines = it->buffer.left(end).split('\n');
        // A missing or unparsable Content-Length counts as 0.
        const qint64 bodyLength = headerValue(lines, "content-length").toLongLong();
        // Example: headers end at offset 100 with Content-Length 10, so the request needs 114
        // bytes; with fewer, the buffer waits for the next read.
        if (it->buffer.size() < end + 4 + bodyLength)
            return;
        it->buffer.remove(0, int(end + 4 + bodyLength));

        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        const QByteArray method = requestLine.value(0);
        // The query is stripped, so "/x?a=1" is counted and answered as "/x".
        const QString path = QString::fromLatin1(requestLine.value(1)).section(QLatin1Char('?'), 0, 0);
        const QByteArray version = requestLine.value(2);
        const QByteArray connectionHeader = headerValue(lines, "connection").toLower();
        // HTTP/1.0 closes unless it asks for keep-alive; any version closes on "Connection:
        // close".
        const bool closeAfter = connectionHeader == "close"
                || (version == "HTTP/1.0" && connectionHeader != "keep-alive");

        m_requestCounts[path] += 1;
        emit requestReceived(path);
        // A slot on requestReceived may have stopped the responder or dropped this connection, so
        // the entry is fetched again.
        it = m_connections.find(socket);
        if (it == m_connections.end())
            return;
        if (m_statusOverrides.value(path, -1) == 0) {
            // Status 0 leaves the request unanswered and stalls the connection, so later requests
            // on it only accumulate in the buffer.
            it->stalled = true;
            return;
        }
        answer(socket, method, path, headerValue(lines, "host"), closeAfter);
        if (closeAfter) {
            // Requests buffered after a closing one are not answered.
            socket->disconnectFromHost();
            return;
        }
        it = m_connections.find(socket);
        if (it == m_connections.end())
            return;
    }
}

void HttpsResponder::answer(QSslSocket *socket, const QByteArray &method, const QString &path,
                            const QByteArray &host, bool closeAfter)
{
    // Routes set a default status and body; a setStatus override then replaces the status, a
    // redirect forces 302, and only a 200 keeps its body.
    int status = 404;
    QByteArray body;
    if (path == QLatin1String("/generate_204")) {
        status = 204;
    } else if (path == QLatin1String("/cdn-cgi/trace")) {
        status = 200;
        // Remembered for lastExitAddress; ts is epoch seconds with three decimals, like 1234.567.
        m_lastExitAddress = m_connections.value(socket).exitAddress;
        body = "fl=1\nh=" + host + "\nip=" + m_lastExitAddress.toUtf8() + "\nts="
                + QByteArray::number(QDateTime::currentMSecsSinceEpoch() / 1000.0, 'f', 3)
                + "\nvisit_scheme=https\n";
    }
    status = m_statusOverrides.value(path, status);
    if (m_redirects.contains(path))
        status = 302;
    if (status != 200)
        body.clear();

    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    if (m_redirects.contains(path))
        response += "Location: " + m_redirects.value(path) + "\r\n";
    // A 204 carries no Content-Type or Content-Length; every other status states its body length,
    // 0 when empty.
    if (status != 204) {
        response += "Content-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    response += closeAfter ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    response += "\r\n";
    // HEAD gets the same headers, including the length of the body it leaves out.
    if (method != "HEAD")
        response += body;
    socket->write(response);
}
