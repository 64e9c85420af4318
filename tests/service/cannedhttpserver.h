#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// A tiny HTTP/1.1 server on 127.0.0.1 that answers each path from a queue of canned
// answers and records every request. One request per connection.
struct CannedAnswer
{
    enum class Kind {
        Respond, // status, headers and body, then close
        Stall,   // read the request and never answer
        CutOff,  // announce a longer body than is sent, then close
        Held,    // answer like Respond once release() is called for the path
        Endless, // status and headers without Content-Length, then body bytes for as
                 // long as the client keeps reading (at most kEndlessCapBytes)
        Announce, // Content-Length `announcedLength`, the body, then nothing more
    };

    static constexpr qint64 kEndlessCapBytes = 256 * 1024 * 1024;

    static CannedAnswer json(const QByteArray &body, int status = 200)
    {
        return {Kind::Respond, status, body, QByteArrayLiteral("application/json")};
    }
    static CannedAnswer text(const QByteArray &body, int status = 200)
    {
        return {Kind::Respond, status, body, QByteArrayLiteral("text/plain; charset=utf-8")};
    }
    static CannedAnswer stall() { return {Kind::Stall, 0, QByteArray(), QByteArray()}; }
    static CannedAnswer cutOff(const QByteArray &body) { return {Kind::CutOff, 200, body, QByteArrayLiteral("text/plain")}; }
    static CannedAnswer held(const QByteArray &body) { return {Kind::Held, 200, body, QByteArrayLiteral("application/json")}; }
    static CannedAnswer endless() { return {Kind::Endless, 200, QByteArray(), QByteArrayLiteral("text/html")}; }
    static CannedAnswer announce(qint64 length, const QByteArray &body)
    {
        CannedAnswer answer{Kind::Announce, 200, body, QByteArrayLiteral("application/json")};
        answer.announcedLength = length;
        return answer;
    }

    Kind kind = Kind::Respond;
    int status = 200;
    QByteArray body;
    QByteArray contentType;
    qint64 announcedLength = -1;
};

struct RecordedRequest
{
    QByteArray method;
    QByteArray target;                    // path and query as sent
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

class CannedHttpServer : public QObject
{
    Q_OBJECT

public:
    explicit CannedHttpServer(QObject *parent = nullptr);
    ~CannedHttpServer() override;

    bool start();
    quint16 port() const;
    QString url(const QString &pathAndQuery) const;

    // Answers for one path (without query), used in order; a path without queued
    // answers gets 404.
    void enqueue(const QString &path, const CannedAnswer &answer);
    QList<RecordedRequest> requests() const { return m_requests; }
    QList<RecordedRequest> requestsFor(const QString &path) const;
    // Held answers: how many requests for `path` wait, and answering them all.
    int heldCount(const QString &path) const { return m_held.value(path).size(); }
    void release(const QString &path);
    // Body bytes an Endless answer wrote before its client went away.
    qint64 endlessBytesWritten() const { return m_endlessBytes; }

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const RecordedRequest &request);
    static void respond(QTcpSocket *socket, const CannedAnswer &canned);
    static void stream(QTcpSocket *socket);

    QTcpServer m_server;
    QHash<QString, QQueue<CannedAnswer>> m_answers;
    QHash<QString, QList<QPair<QPointer<QTcpSocket>, CannedAnswer>>> m_held;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<RecordedRequest> m_requests;
    qint64 m_endlessBytes = 0;
};
