#pragma once

#include <QJsonObject>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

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
// tokenInvalid() replaces the answer when the token could not be renewed.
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

    // Renews the session's token pair and then repeats the last request.
    void renewToken();

    // Starts a new request with the fixed headers, the signature and, for https URLs,
    // the TLS settings; returns it for inspection.
    const QNetworkRequest &prepareRequest(const QString &url);

signals:
    void sendJsonRespons(const QJsonObject &returnJson, int returnCode);
    void tokenInvalid();

public slots:
    void httpRequestFinished(QNetworkReply *reply);
    void onRfreshTokenResult(QNetworkReply *reply);

private:
    enum class Method { Get = 0, Post = 1 };

    void rememberRequest(Method method, const QString &url, const QJsonObject &body);
    void startRequest(const QString &url);
    void handleOkAnswer(const QByteArray &body);

    QNetworkRequest m_request;
    QNetworkAccessManager *m_manager = nullptr;
    QPointer<QNetworkAccessManager> m_refreshManager;
    Method m_lastMethod = Method::Get;
    QString m_lastUrl;
    QJsonObject m_lastBody;
    bool m_refreshAttempted = false;
    bool m_replaying = false;
};
