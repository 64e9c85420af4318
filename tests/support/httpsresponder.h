#pragma once

#include <QHash>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

class QSslSocket;
class QTcpServer;
class TestCertificates;

// An HTTPS server inside the test process, on 127.0.0.1 at a free port, with the leaf
// certificate of TestCertificates. It stands in for the public endpoints the client
// probes through the proxy:
//   GET /generate_204  -> 204 with an empty body
//   GET /cdn-cgi/trace -> 200 text/plain "fl=1\nh=<host>\nip=<exit>\nts=<seconds>\n"
//   anything else      -> 404
// <exit> is the peer address of the TCP connection, or the label registered for the
// process that opened it (setPeerLabel). Connections stay open between requests unless
// the client asks to close them. Serving needs the test's event loop to run.
class HttpsResponder : public QObject
{
    Q_OBJECT
public:
    explicit HttpsResponder(QObject *parent = nullptr);
    ~HttpsResponder() override;

    bool start(const TestCertificates &certs, QString *error);
    void stop();

    quint16 port() const;
    QUrl url(const QString &path) const; // https://127.0.0.1:<port><path>

    // Requests received for `path` (answered or not) since start.
    int requestCount(const QString &path) const;
    // Makes `path` answer with `status` and an empty body; 0 = never answer.
    void setStatus(const QString &path, int status);
    // Makes `path` answer with 302 and `location`.
    void setRedirect(const QString &path, const QByteArray &location);
    // Connections opened by process `pid` report `label` as their exit address.
    void setPeerLabel(qint64 pid, const QString &label);
    // The exit address the last /cdn-cgi/trace answer reported.
    QString lastExitAddress() const { return m_lastExitAddress; }

signals:
    // A request for `path` arrived; requestCount() already counts it. A slot may still
    // change how it is answered with setStatus().
    void requestReceived(const QString &path);

private:
    struct Connection
    {
        QByteArray buffer;
        QString exitAddress;
        bool stalled = false;
    };

    void acceptConnection(qintptr descriptor);
    void readRequests(QSslSocket *socket);
    void answer(QSslSocket *socket, const QByteArray &method, const QString &path,
                const QByteArray &host, bool closeAfter);
    void dropConnection(QSslSocket *socket);
    QString exitAddressOf(const QSslSocket *socket) const;

    QTcpServer *m_server = nullptr;
    QSslConfiguration m_tls;
    QHash<QSslSocket *, Connection> m_connections;
    QHash<QString, int> m_requestCounts;
    QHash<QString, int> m_statusOverrides;
    QHash<QString, QByteArray> m_redirects;
    QHash<qint64, QString> m_peerLabels;
    QString m_lastExitAddress;
};
