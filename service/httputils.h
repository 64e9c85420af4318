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
//   HTTP 200, "code" a JSON number holding a whole int
//                                                 -> (object, code); 4004 renews the token
//                                                    and repeats the request once, for
//                                                    requests that carry the session
//   HTTP 200, anything else ("code" missing, null, text such as "200", 200.5)
//                                                 -> (object or {code 0, message: body}, 1)
//   other status, no answer, or an answer over the size limit
//                                                 -> ({code, http_status, network_error,
//                                                    url, host, message}, status or 0)
//
// Success is therefore always the number 200: "200" written as text is an answer the
// client cannot read, never a success.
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
    // Whether a request belongs to the signed-in session. One made before there is a
    // session (entry document, sign-in, registration, free trial, password reset) sends
    // no token, stores no credential from its answer, and takes a 4004 answer as the
    // service's refusal like any other: there is nothing to renew, and its caller listens
    // to sendJsonRespons() only.
    enum class SessionUse { WithSession, WithoutSession };

    // Answer sizes read at most; a larger answer (by its Content-Length or by what
    // arrived) is cut off at once and fails like a request without answer. Sign-in and
    // user info carry the node list, so the default leaves room for thousands of nodes
    // while still bounding what is parsed on the GUI thread.
    static constexpr qint64 kDefaultAnswerLimitBytes = 2 * 1024 * 1024;
    static constexpr qint64 kEntryDocumentLimitBytes = 64 * 1024;
    static constexpr qint64 kRenewalAnswerLimitBytes = 64 * 1024;

    // returnCode of an entry-document fetch whose HTTP 200 answer is no entry document
    // (a captive portal's login page, a parked domain): a failed fetch, so discovery
    // goes on to the next site.
    static constexpr int kNotAnEntryDocument = -1;

    explicit HttpUtils(QObject *parent = nullptr);

    // Absolute URLs.
    void get(const QString &url, SessionUse use = SessionUse::WithSession);
    void post(const QString &url, const QJsonObject &body, SessionUse use = SessionUse::WithSession);
    // Paths relative to the session's API base URL, without a leading "/".
    void getRelative(const QString &path, SessionUse use = SessionUse::WithSession);
    void postRelative(const QString &path, const QJsonObject &body, SessionUse use = SessionUse::WithSession);

    // Fetches the entry document at an absolute URL, without session. Delivered as
    // returnCode 1 (the page text in "message", or the body's own object) only when the
    // text decodes to a document naming "api_gateway"; any other HTTP 200 answer ends in
    // kNotAnEntryDocument with a fixed "message".
    void getEntryDocument(const QString &url);

    // Size limit of every later request's answer; kDefaultAnswerLimitBytes by default.
    void setAnswerLimit(qint64 bytes);
    qint64 answerLimit() const { return m_answerLimitBytes; }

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
        SessionUse session = SessionUse::WithSession;
        bool entryDocument = false;
        qint64 answerLimit = kDefaultAnswerLimitBytes;
        QString sentToken;   // the session token it carried
        quint64 account = 0; // the signed-in account it was sent for (accountGeneration)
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
    void startRequest(const QString &url, SessionUse use);
    void handleOkAnswer(const Request &request, const QNetworkReply *reply, const QByteArray &body);
    void onTokenRefused(const Request &request);
    void repeat(Request request, int renewalId);
    void reportTokenInvalid(int renewalId);

    QNetworkRequest m_request;
    QNetworkAccessManager *m_manager = nullptr;
    QPointer<QNetworkAccessManager> m_refreshManager;
    int m_transferTimeoutMs;
    qint64 m_answerLimitBytes = kDefaultAnswerLimitBytes;
    QHash<QNetworkReply *, Request> m_inFlight;
    QVector<Request> m_awaitingRenewal;
    quint64 m_sentCount = 0;
    int m_renewalCount = 0;
    QString m_tokenBeingReplaced;
    quint64 m_renewalAccount = 0;
    Renewal m_lastRenewal;
    int m_lastReportedRenewal = 0;
};
