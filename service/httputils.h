#pragma once

#include <QHash>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVector>

class QNetworkAccessManager;
class QNetworkReply;

// The client of the service's HTTP JSON API. Create one as the child of a window or
// monitor, connect its signals and call get/post. Every request is signed; every POST
// body gets the common envelope; every outcome arrives as one sendJsonRespons():
//
//   HTTP 200, JSON object with numeric "code"     -> (object, code); 4004 renews the
//                                                     token and repeats the request once
//   HTTP 200, "code" present but not a number     -> (object, 200)
//   HTTP 200, anything else                       -> (object or {code 0, message: body}, 1)
//   other status, or no answer                    -> ({code, http_status, network_error,
//                                                     url, host, message}, status or 0)
//
// Several requests may be in flight at once. Each ends in exactly one sendJsonRespons(),
// or in tokenInvalid() when the token could not be renewed or the service refuses the
// renewed one. A refused token starts one renewal, which serves every request waiting
// on it; each request is repeated at most once. tokenInvalid() comes once for all the
// requests one renewal could not save.
class HttpUtils : public QObject
{
    Q_OBJECT

public:
    explicit HttpUtils(QObject *parent = nullptr);

    // Absolute URLs.
    void get(const QString &url);
    void post(const QString &url, const QJsonObject &body);
    // Paths relative to the session's API base URL, without a leading "/".
    void getRelative(const QString &path);
    void postRelative(const QString &path, const QJsonObject &body);

    // Renews the session's token pair, then repeats the requests that were waiting for
    // it. Does nothing while a renewal is already under way.
    void renewToken();

    // Starts a new request with the fixed headers, the signature and, for https URLs,
    // the TLS settings; returns it for inspection.
    const QNetworkRequest &prepareRequest(const QString &url);

    // Transfer time-out of every later request, renewal included; 10000 ms by default.
    void setTransferTimeout(int milliseconds);
    int transferTimeout() const { return m_transferTimeoutMs; }

    // Whether a request still waits for its answer or a renewal is under way.
    bool hasRequestsInFlight() const;

signals:
    void sendJsonRespons(const QJsonObject &returnJson, int returnCode);
    void tokenInvalid();

public slots:
    void httpRequestFinished(QNetworkReply *reply);
    void onRfreshTokenResult(QNetworkReply *reply);

private:
    enum class Method { Get = 0, Post = 1 };

    // One call as the caller made it, kept until it is answered.
    struct Request
    {
        Method method = Method::Get;
        QString url;
        QJsonObject body;    // before the envelope; empty for GET
        QString sentToken;   // the session token it carried
        quint64 sequence = 0;
        int repeatedAfter = 0; // the renewal it was repeated after; 0 before any repeat
    };

    // The latest renewal, kept after it ended: a request sent before it ended with the
    // token it replaced is settled by its outcome instead of starting another one.
    struct Renewal
    {
        int id = 0;
        QString replacedToken;
        quint64 lastSequenceCovered = 0;
        bool succeeded = false;
    };

    void send(Request request);
    void startRequest(const QString &url);
    void handleOkAnswer(const Request &request, const QByteArray &body);
    void onTokenRefused(const Request &request);
    void repeat(Request request, int renewalId);
    void reportTokenInvalid(int renewalId);

    QNetworkRequest m_request;
    QNetworkAccessManager *m_manager = nullptr;
    QPointer<QNetworkAccessManager> m_refreshManager;
    int m_transferTimeoutMs;
    QHash<QNetworkReply *, Request> m_inFlight;
    QVector<Request> m_awaitingRenewal;
    quint64 m_sentCount = 0;
    int m_renewalCount = 0;
    QString m_tokenBeingReplaced;
    Renewal m_lastRenewal;
    int m_lastReportedRenewal = 0;
};
