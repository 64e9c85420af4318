#include "cannedhttpserver.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>

CannedHttpServer::CannedHttpServer(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &CannedHttpServer::onNewConnection);
}

// Aborting drops any still-open connections at once; the sockets are children of this object and
// are deleted with it.
CannedHttpServer::~CannedHttpServer()
{
    m_server.close();
    const QList<QTcpSocket *> sockets = m_buffers.keys();
    for (QTcpSocket *socket : sockets)
        socket->abort();
}

bool CannedHttpServer::start()
{
    // Port 0 lets the system pick a free port, which port() and url() then report.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

quint16 CannedHttpServer::port() const
{
    return m_server.serverPort();
}

QString CannedHttpServer::url(const QString &pathAndQuery) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery);
}

void CannedHttpServer::enqueue(const QString &path, const CannedAnswer &answer)
{
    m_answers[path].enqueue(answer);
}

QList<RecordedRequest> CannedHttpServer::requestsFor(const QString &path) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest &request : m_requests) {
        // Only the path part of the target is compared, so /a?x=1 and /a?x=2 both match "/a".
        if (QUrl(QString::fromLatin1(request.target)).path() == path)
            matching.append(request);
    }
    return matching;
}

void CannedHttpServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // Parenting keeps the socket owned by the server until its disconnected handler schedules
        // deletion.
        socket->setParent(this);
        m_buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void CannedHttpServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // Data can arrive in pieces, so bytes accumulate per socket until the blank line that ends the
    // headers is buffered.
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;

    RecordedRequest request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // A missing or non-numeric Content-Length gives 0; with headerEnd 40 and length 10, handling
    // waits until 54 bytes are buffered.
    const int length = request.headers.value("content-length").toInt();
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, length);
    // Clearing the buffer means any later bytes on this socket would start a new request.
    buffer.clear();
    m_requests.append(request);
    answer(socket, request);
}

void CannedHttpServer::answer(QTcpSocket *socket, const RecordedRequest &request)
{
    const QString path = QUrl(QString::fromLatin1(request.target)).path();
    QQueue<CannedAnswer> &queue = m_answers[path];
    // operator[] creates an empty queue for unknown paths, which then falls through to the 404.
    const CannedAnswer canned = queue.isEmpty() ? CannedAnswer::text("not found", 404) : queue.dequeue();
    if (canned.kind == CannedAnswer::Kind::Stall)
        return;
    if (canned.kind == CannedAnswer::Kind::Held) {
        m_held[path].append({socket, canned});
        return;
    }
    if (canned.kind == CannedAnswer::Kind::Endless) {
        // The counter is shared across sockets and reset by each Endless answer, so it reports
        // only the latest one.
        m_endlessBytes = 0;
        socket->write("HTTP/1.1 200 Canned\r\nContent-Type: " + canned.contentType + "\r\nConnection: close\r\n\r\n");
        // More body whenever the client has taken what was written: as long as it reads.
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket](qint64 written) {
            m_endlessBytes += written;
            // Another chunk is queued only after the write buffer drains, so a client that stops
            // reading stops the stream instead of growing the buffer.
            if (socket->bytesToWrite() == 0)
                stream(socket);
        });
        stream(socket);
        return;
    }
    respond(socket, canned);
}

void CannedHttpServer::release(const QString &path)
{
    // take() removes the path's list before answering; QPointer goes null for sockets deleted
    // after their client disconnected, and those are skipped.
    const auto held = m_held.take(path);
    for (const auto &[socket, canned] : held) {
        if (socket)
            respond(socket, canned);
    }
}

void CannedHttpServer::stream(QTcpSocket *socket)
{
    static const QByteArray chunk(64 * 1024, 'x');
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    // The running total lives in a dynamic property on the socket; at 64 KiB per chunk the 256 MiB
    // cap is hit after 4096 chunks, then the server disconnects.
    if (socket->property("endlessSent").toLongLong() >= CannedAnswer::kEndlessCapBytes) {
        socket->disconnectFromHost();
        return;
    }
    socket->setProperty("endlessSent", socket->property("endlessSent").toLongLong() + chunk.size());
    socket->write(chunk);
}

void CannedHttpServer::respond(QTcpSocket *socket, const CannedAnswer &canned)
{
    if (canned.kind == CannedAnswer::Kind::Announce) {
        // The announced length may exceed the body, and the socket stays open, so the client waits
        // for bytes that never arrive.
        socket->write("HTTP/1.1 200 Canned\r\nContent-Type: " + canned.contentType + "\r\nContent-Length: "
                      + QByteArray::number(canned.announcedLength) + "\r\n\r\n" + canned.body);
        return; // the rest never comes: only the announcement can end the request early
    }
    // CutOff claims 100 more bytes than it sends, e.g. a 5-byte body announces 105, and the
    // disconnect then ends the body short.
    const int announced = canned.body.size() + (canned.kind == CannedAnswer::Kind::CutOff ? 100 : 0);
    QByteArray response = "HTTP/1.1 " + QByteArray::number(canned.status) + " Canned\r\n";
    // A 204 response gets no Content-Type, Content-Length or body.
    if (canned.status != 204)
        response += "Content-Type: " + canned.contentType + "\r\nContent-Length: " + QByteArray::number(announced) + "\r\n";
    response += "Connection: close\r\n\r\n";
    if (canned.status != 204)
        response += canned.body;
    socket->write(response);
    // disconnectFromHost closes only after pending data is written, so the response is delivered
    // before the connection ends.
    socket->disconnectFromHost();
}
