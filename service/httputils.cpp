#include "service/httputils.h"

#include "log/applicationidentity.h"
#include "log/eventlog.h"
#include "service/apiformat.h"
#include "service/deviceidentity.h"
#include "service/session.h"
#include "service/settings.h"

#include <QDateTime>
#include <QHostInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

#include <algorithm>
#include <utility>

namespace {

constexpr int kTransferTimeoutMs = 10000;
constexpr int kTokenInvalidCode = 4004;
constexpr char kStartedMsProperty[] = "startedMs";
const QByteArray kUserAgent = QByteArrayLiteral(
    "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/67.0.3396.99 "
    "Safari/537.36");

const QString kCode = QStringLiteral("code");
const QString kMessage = QStringLiteral("message");

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// A JSON "code" that is present but not a number counts as success.
int businessCodeOf(const QJsonObject &answer)
{
    const QJsonValue code = answer.value(kCode);
    return code.isDouble() ? code.toInt() : 200;
}

QString failureText(int httpStatus, QNetworkReply::NetworkError error)
{
    if (httpStatus > 0 && httpStatus != 200)
        return QStringLiteral("HTTP %1").arg(httpStatus);
    switch (error) {
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("无法解析主机");
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("连接被拒绝");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("连接超时");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("安全连接失败");
    default:
        return QStringLiteral("无法连接主机");
    }
}

// A 200 status whose transfer then failed (cut off, timed out) has no usable body, so
// it is reported like a request without answer: code 0.
QJsonObject failureObject(const QNetworkReply *reply, int httpStatus, int returnCode)
{
    const QUrl url = reply->url();
    return {{kCode, returnCode},
            {QStringLiteral("http_status"), httpStatus},
            {QStringLiteral("network_error"), static_cast<int>(reply->error())},
            {QStringLiteral("url"), url.toString()},
            {QStringLiteral("host"), url.host()},
            {kMessage, failureText(httpStatus, reply->error())}};
}

void addEnvelope(QJsonObject &body)
{
    const OperatingSystemFacts os = currentOperatingSystem();
    body.insert(QStringLiteral("appkey"), apiApplicationKey());
    body.insert(QStringLiteral("appVersion"), QString::fromLatin1(kApplicationVersion));
    body.insert(QStringLiteral("user_id"), userId());
    body.insert(QStringLiteral("timestamp"), QDateTime::currentSecsSinceEpoch());
    body.insert(QStringLiteral("deviceType"), os.name);
    body.insert(QStringLiteral("osName"), os.name + QLatin1Char(' ') + QString::number(os.major));
    // Micro before minor: the order the service has always received.
    body.insert(QStringLiteral("osVersion"), QStringLiteral("%1.%2.%3").arg(os.major).arg(os.micro).arg(os.minor));
    body.insert(QStringLiteral("localHostName"), QHostInfo::localHostName());
    body.insert(QStringLiteral("deviceID"), deviceIdentity());
}

void registerBodySecrets(const QJsonObject &body)
{
    for (const QString &key : {QStringLiteral("password"), QStringLiteral("refreshToken"), QStringLiteral("token")}) {
        const QJsonValue value = body.value(key);
        if (value.isString())
            addSensitiveValue(value.toString());
    }
}

void logRequestStarted(const QString &method, const QUrl &url)
{
    logEvent(QStringLiteral("http_request_started"),
             {{QStringLiteral("method"), method}, {QStringLiteral("host"), url.host()}, {QStringLiteral("path"), url.path()}});
}

void logRequestFinished(const QNetworkReply *reply, int httpStatus, const QByteArray &body)
{
    const QUrl url = reply->url();
    QJsonObject fields{{QStringLiteral("host"), url.host()},
                       {QStringLiteral("path"), url.path()},
                       {QStringLiteral("http_status"), httpStatus},
                       {QStringLiteral("network_error"), static_cast<int>(reply->error())},
                       {QStringLiteral("elapsed_ms"), nowMs() - reply->property(kStartedMsProperty).toLongLong()}};
    const QJsonObject answer = parseObject(QString::fromUtf8(body));
    if (answer.contains(kCode))
        fields.insert(QStringLiteral("business_code"), answer.value(kCode));
    logEvent(QStringLiteral("http_request_finished"), fields);
}

} // namespace

HttpUtils::HttpUtils(QObject *parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_transferTimeoutMs(kTransferTimeoutMs)
{
    connect(m_manager, &QNetworkAccessManager::finished, this, &HttpUtils::httpRequestFinished);
}

void HttpUtils::setTransferTimeout(int milliseconds)
{
    m_transferTimeoutMs = milliseconds;
}

bool HttpUtils::hasRequestsInFlight() const
{
    return !m_inFlight.isEmpty() || !m_awaitingRenewal.isEmpty() || !m_refreshManager.isNull();
}

const QNetworkRequest &HttpUtils::prepareRequest(const QString &url)
{
    m_request = QNetworkRequest();
    m_request.setTransferTimeout(m_transferTimeoutMs);
    m_request.setHeader(QNetworkRequest::UserAgentHeader, kUserAgent);
    // Follows redirects except from https to http.
    m_request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    m_request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    m_request.setRawHeader(QByteArrayLiteral("sign"), currentRequestSignature());
    if (url.startsWith(QLatin1String("https"), Qt::CaseInsensitive)) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        tls.setProtocol(QSsl::TlsV1_2OrLater);
        m_request.setSslConfiguration(tls);
    }
    return m_request;
}

void HttpUtils::startRequest(const QString &url)
{
    prepareRequest(url);
    m_request.setUrl(QUrl(url));
    const QString sessionToken = token();
    if (!sessionToken.isEmpty())
        m_request.setRawHeader(QByteArrayLiteral("Authorization"), sessionToken.toLatin1());
}

void HttpUtils::send(Request request)
{
    startRequest(request.url);
    request.sentToken = token();
    request.sequence = ++m_sentCount;
    QNetworkReply *reply = nullptr;
    if (request.method == Method::Get) {
        reply = m_manager->get(m_request);
    } else {
        QJsonObject sent = request.body;
        addEnvelope(sent);
        registerBodySecrets(sent);
        reply = m_manager->post(m_request, QJsonDocument(sent).toJson(QJsonDocument::Compact));
    }
    reply->setProperty(kStartedMsProperty, nowMs());
    logRequestStarted(request.method == Method::Get ? QStringLiteral("GET") : QStringLiteral("POST"), m_request.url());
    m_inFlight.insert(reply, request);
}

void HttpUtils::get(const QString &url)
{
    Request request;
    request.method = Method::Get;
    request.url = url;
    send(request);
}

void HttpUtils::post(const QString &url, const QJsonObject &body)
{
    Request request;
    request.method = Method::Post;
    request.url = url;
    request.body = body;
    send(request);
}

void HttpUtils::getRelative(const QString &path)
{
    get(joinUrl(apiBaseUrl(), path));
}

void HttpUtils::postRelative(const QString &path, const QJsonObject &body)
{
    post(joinUrl(apiBaseUrl(), path), body);
}

void HttpUtils::httpRequestFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    const Request request = m_inFlight.take(reply);
    const QByteArray body = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    logRequestFinished(reply, status, body);

    if (status == 200 && reply->error() == QNetworkReply::NoError)
        handleOkAnswer(request, body);
    else
        emit sendJsonRespons(failureObject(reply, status, status == 200 ? 0 : status), status == 200 ? 0 : status);
}

void HttpUtils::handleOkAnswer(const Request &request, const QByteArray &body)
{
    const QString text = QString::fromUtf8(body);
    const QJsonObject answer = parseObjectWithCode(text);
    if (answer.isEmpty()) {
        QJsonObject object = parseObject(text);
        if (object.isEmpty())
            object = {{kCode, 0}, {kMessage, text}};
        emit sendJsonRespons(object, 1);
        return;
    }

    const int code = businessCodeOf(answer);
    if (code == 200) {
        const QJsonObject results = answer.value(QStringLiteral("results")).toObject();
        if (results.contains(QStringLiteral("credential")))
            updateTokens(results.value(QStringLiteral("credential")).toObject());
        emit sendJsonRespons(answer, 200);
    } else if (code != kTokenInvalidCode) {
        emit sendJsonRespons(answer, code);
    } else {
        onTokenRefused(request);
    }
}

void HttpUtils::onTokenRefused(const Request &request)
{
    if (request.repeatedAfter != 0 || request.url.isEmpty()) {
        reportTokenInvalid(request.repeatedAfter);
        return;
    }
    if (!m_refreshManager.isNull()) {
        m_awaitingRenewal.append(request);
        return;
    }
    // Its refusal crossed a renewal that already replaced the token it carried.
    const bool settledByLastRenewal = m_lastRenewal.id != 0 && request.sequence <= m_lastRenewal.lastSequenceCovered
                                      && request.sentToken == m_lastRenewal.replacedToken;
    if (settledByLastRenewal) {
        if (m_lastRenewal.succeeded)
            repeat(request, m_lastRenewal.id);
        else
            reportTokenInvalid(m_lastRenewal.id);
        return;
    }
    m_awaitingRenewal.append(request);
    renewToken();
}

void HttpUtils::repeat(Request request, int renewalId)
{
    request.repeatedAfter = renewalId;
    send(request);
}

void HttpUtils::reportTokenInvalid(int renewalId)
{
    // Every request that one renewal could not save shares one report.
    if (renewalId != 0 && renewalId <= m_lastReportedRenewal)
        return;
    m_lastReportedRenewal = std::max(m_lastReportedRenewal, renewalId);
    emit tokenInvalid();
}

void HttpUtils::renewToken()
{
    if (!m_refreshManager.isNull())
        return;
    ++m_renewalCount;
    m_tokenBeingReplaced = token();

    const QJsonObject body{{QStringLiteral("user_id"), userId()}, {QStringLiteral("refreshToken"), refreshToken()}};
    const QString url = joinUrl(apiBaseUrl(), QStringLiteral("app/refreshToken"));
    prepareRequest(url);
    m_request.setUrl(QUrl(url));

    auto *manager = new QNetworkAccessManager(this);
    m_refreshManager = manager;
    connect(manager, &QNetworkAccessManager::finished, this, &HttpUtils::onRfreshTokenResult);
    manager->post(m_request, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void HttpUtils::onRfreshTokenResult(QNetworkReply *reply)
{
    reply->deleteLater();
    const QByteArray body = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (QNetworkAccessManager *manager = reply->manager()) {
        if (m_refreshManager == manager)
            m_refreshManager.clear();
        manager->deleteLater();
    }

    const QJsonObject answer = parseObjectWithCode(QString::fromUtf8(body));
    const QJsonObject results = answer.value(QStringLiteral("results")).toObject();
    const bool renewed = status == 200 && reply->error() == QNetworkReply::NoError && !answer.isEmpty()
                         && businessCodeOf(answer) == 200 && results.contains(QStringLiteral("credential"));
    QJsonObject fields{{QStringLiteral("success"), renewed},
                       {QStringLiteral("http_status"), status},
                       {QStringLiteral("network_error"), static_cast<int>(reply->error())}};
    if (answer.contains(kCode))
        fields.insert(QStringLiteral("business_code"), answer.value(kCode));
    logEvent(QStringLiteral("token_refresh_finished"), fields);

    m_lastRenewal = {m_renewalCount, m_tokenBeingReplaced, m_sentCount, renewed};
    const QVector<Request> waiting = std::exchange(m_awaitingRenewal, {});
    if (!renewed) {
        reportTokenInvalid(m_lastRenewal.id);
        return;
    }

    const QJsonObject credential = results.value(QStringLiteral("credential")).toObject();
    const QString newToken = credential.value(QStringLiteral("token")).toString();
    const QString newRefreshToken = credential.value(QStringLiteral("refreshToken")).toString();
    if (!newToken.isEmpty())
        setToken(newToken);
    if (!newRefreshToken.isEmpty())
        setRefreshToken(newRefreshToken);

    for (const Request &request : waiting)
        repeat(request, m_lastRenewal.id);
}
