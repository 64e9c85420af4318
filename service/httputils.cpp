/*
 * Sends the client's JSON requests and turns each finished reply into a sendJsonRespons(answer,
 * code) signal, renewing the session token when the service refuses it. send() files every reply
 * in m_inFlight with its Request, which carries the token sent, the account generation and a
 * sequence number. httpRequestFinished() takes the Request back, enforces the size limit and
 * passes 200 answers to handleOkAnswer(). A 4004 code on a session request leads to
 * onTokenRefused(). That method parks requests while a single renewal runs on its own network
 * manager, then resends them or reports tokenInvalid once per renewal id.
 */
#include "service/httputils.h"

#include "log/applicationidentity.h"
#include "log/eventlog.h"
#include "service/apiformat.h"
#include "service/deviceidentity.h"
#include "service/entrydocument.h"
#include "service/session.h"
#include "service/settings.h"

#include <QDateTime>
#include <QHostInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace {

// Ten seconds, applied to each request through QNetworkRequest::setTransferTimeout in
// prepareRequest().
constexpr int kTransferTimeoutMs = 10000;
constexpr int kTokenInvalidCode = 4004;
// Serves both as the sentinel businessCodeOf() returns and as the code emitted for answers without
// a usable code. A genuine code of 1 is therefore treated the same way.
constexpr int kNoUsableCode = 1;
constexpr char kStartedMsProperty[] = "startedMs";
// Dynamic property set on a reply once it was found over its limit. tooLarge() reads it.
constexpr char kTooLargeProperty[] = "answerTooLarge";
const QByteArray kUserAgent = QByteArrayLiteral(
    "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/67.0.3396.99 "
    "Safari/537.36");

const QString kCode = QStringLiteral("code");
const QString kMessage = QStringLiteral("message");

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

const QString kTooLargeText = QStringLiteral("服务器返回的信息过大");
const QString kNotAnEntryDocumentText =
    QStringLiteral("入口地址返回的内容不是登录入口文件（可能是网络的登录页面或已停用的域名）");

// Only a JSON number holding a whole int is a code the client acts on. Anything else
// (missing, null, "200" as text, 200.5) makes the answer one without a usable code: a
// success must never be guessed from a value the service did not send as one.
int businessCodeOf(const QJsonObject &answer)
{
    const QJsonValue code = answer.value(kCode);
    if (!code.isDouble())
        return kNoUsableCode;
    const double value = code.toDouble();
    // 200.0 gives 200. 200.5 fails the floor test and 3e10 is out of int range, so both give 1.
    if (std::floor(value) != value || value < std::numeric_limits<int>::min()
        || value > std::numeric_limits<int>::max())
        return kNoUsableCode;
    return static_cast<int>(value);
}

bool tooLarge(const QNetworkReply *reply)
{
    return reply->property(kTooLargeProperty).toBool();
}

// Stops a reply as soon as its answer is known to exceed `limit`: by the announced
// Content-Length, or by what arrived when there is none (or it lied). The bounded read
// buffer keeps Qt from taking in an endless answer meanwhile; it must leave room beyond
// the limit, because Qt stops filling it a whole chunk short of its size, and a buffer
// of exactly the limit would wait for a reader forever instead of overflowing.
void limitAnswerSize(QNetworkReply *reply, qint64 limit)
{
    // A limit of 1 MiB gives a read buffer of 3 MiB.
    reply->setReadBufferSize(2 * limit + 1024 * 1024);
    const auto check = [reply, limit] {
        // A reply that is already flagged or has finished is left alone, so abort() runs at most
        // once while it is running.
        if (tooLarge(reply) || !reply->isRunning())
            return;
        bool known = false;
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if ((known && announced > limit) || reply->bytesAvailable() > limit) {
            reply->setProperty(kTooLargeProperty, true);
            reply->abort();
        }
    };
    // metaDataChanged catches an announced Content-Length before any body arrives; readyRead
    // catches bytes actually buffered. Both use the reply as context, so they end with it.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, check);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, check);
}

QString failureText(int httpStatus, QNetworkReply::NetworkError error)
{
    // Any status other than 200 is reported by number, e.g. 404 gives "HTTP 404". Status 0,
    // meaning no HTTP answer, falls through to the network error.
    if (httpStatus > 0 && httpStatus != 200)
        return QStringLiteral("HTTP %1").arg(httpStatus);
    switch (error) {
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("无法解析主机");
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("连接被拒绝");
    case QNetworkReply::TimeoutError:
    // QNetworkRequest's transfer timeout ends a stalled reply with OperationCanceledError, so both
    // codes are reported as a timeout.
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("连接超时");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("安全连接失败");
    default:
        return QStringLiteral("无法连接主机");
    }
}

// A 200 status whose transfer then failed (cut off, timed out, too large) has no usable
// body, so it is reported like a request without answer: code 0.
QJsonObject failureObject(const QNetworkReply *reply, int httpStatus, int returnCode, const QString &message)
{
    const QUrl url = reply->url();
    return {{kCode, returnCode},
            {QStringLiteral("http_status"), httpStatus},
            {QStringLiteral("network_error"), static_cast<int>(reply->error())},
            {QStringLiteral("url"), url.toString()},
            {QStringLiteral("host"), url.host()},
            {kMessage, message}};
}

QJsonObject failureObject(const QNetworkReply *reply, int httpStatus, int returnCode)
{
    // The too-large text is used only with status 200; any other status is reported as that status
    // even when its body was too large.
    const QString message =
        tooLarge(reply) && httpStatus == 200 ? kTooLargeText : failureText(httpStatus, reply->error());
    return failureObject(reply, httpStatus, returnCode, message);
}

// What the login window decodes: the "message" of the code-1 answer.
bool holdsEntryDocument(const QJsonObject &answer)
{
    // Decoding never fails, so an unrelated page yields an empty object and therefore false.
    return decodeEntryDocument(answer.value(kMessage).toString()).contains(QStringLiteral("api_gateway"));
}

void addEnvelope(QJsonObject &body)
{
    // Added to every POST body, overwriting any caller key of the same name. The device identity
    // comes from the per-process cache.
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
    // String values under these keys are registered with addSensitiveValue before the body is
    // sent.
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
    if (tooLarge(reply))
        fields.insert(QStringLiteral("answer_too_large"), true);
    // Only the business code is taken from the answer for the log, never its text.
    const QJsonObject answer = parseObject(QString::fromUtf8(body));
    if (answer.contains(kCode))
        fields.insert(QStringLiteral("business_code"), answer.value(kCode));
    logEvent(QStringLiteral("http_request_finished"), fields);
}

} // namespace

HttpUtils::HttpUtils(QObject *parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_transferTimeoutMs(kTransferTimeoutMs)
{
    // This manager's finished signal is the single way back for ordinary replies. Renewals use
    // managers of their own, so their replies never reach httpRequestFinished().
    connect(m_manager, &QNetworkAccessManager::finished, this, &HttpUtils::httpRequestFinished);
}

void HttpUtils::setTransferTimeout(int milliseconds)
{
    m_transferTimeoutMs = milliseconds;
}

void HttpUtils::setAnswerLimit(qint64 bytes)
{
    // Bounded so that the read buffer sized from it (see limitAnswerSize) stays small enough to allocate.
    m_answerLimitBytes = std::clamp<qint64>(bytes, 0, std::numeric_limits<qint32>::max());
}

bool HttpUtils::hasRequestsInFlight() const
{
    // Busy while a reply is out, a request waits for a renewal, or a renewal's manager is still
    // held.
    return !m_inFlight.isEmpty() || !m_awaitingRenewal.isEmpty() || !m_refreshManager.isNull();
}

const QNetworkRequest &HttpUtils::prepareRequest(const QString &url)
{
    // Reset first because m_request is shared by every send; headers from the previous request,
    // such as Authorization, must not carry over.
    m_request = QNetworkRequest();
    m_request.setTransferTimeout(m_transferTimeoutMs);
    m_request.setHeader(QNetworkRequest::UserAgentHeader, kUserAgent);
    // Follows redirects except from https to http.
    m_request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    m_request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    m_request.setRawHeader(QByteArrayLiteral("sign"), currentRequestSignature());
    // Only https URLs get peer verification and TLS 1.2 or later; http URLs use the defaults.
    if (url.startsWith(QLatin1String("https"), Qt::CaseInsensitive)) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        tls.setProtocol(QSsl::TlsV1_2OrLater);
        m_request.setSslConfiguration(tls);
    }
    return m_request;
}

void HttpUtils::startRequest(const QString &url, SessionUse use)
{
    prepareRequest(url);
    m_request.setUrl(QUrl(url));
    // A left-over token of an ended session is no business of the website or of sign-in.
    const QString sessionToken = use == SessionUse::WithSession ? token() : QString();
    if (!sessionToken.isEmpty())
        m_request.setRawHeader(QByteArrayLiteral("Authorization"), sessionToken.toLatin1());
}

void HttpUtils::send(Request request)
{
    startRequest(request.url, request.session);
    // The same token that went into the header is kept with the request, so a later refusal can be
    // matched against the renewal that replaced it.
    request.sentToken = request.session == SessionUse::WithSession ? token() : QString();
    request.account = accountGeneration();
    // Rises with every send, repeats included. A renewal records the highest value it covers.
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
    limitAnswerSize(reply, request.answerLimit);
    logRequestStarted(request.method == Method::Get ? QStringLiteral("GET") : QStringLiteral("POST"), m_request.url());
    // The reply is the key httpRequestFinished() uses to find the request again.
    m_inFlight.insert(reply, request);
}

void HttpUtils::get(const QString &url, SessionUse use)
{
    Request request;
    request.method = Method::Get;
    request.url = url;
    request.session = use;
    request.answerLimit = m_answerLimitBytes;
    send(request);
}

void HttpUtils::post(const QString &url, const QJsonObject &body, SessionUse use)
{
    Request request;
    request.method = Method::Post;
    request.url = url;
    request.body = body;
    request.session = use;
    request.answerLimit = m_answerLimitBytes;
    send(request);
}

void HttpUtils::getRelative(const QString &path, SessionUse use)
{
    get(joinUrl(apiBaseUrl(), path), use);
}

void HttpUtils::postRelative(const QString &path, const QJsonObject &body, SessionUse use)
{
    post(joinUrl(apiBaseUrl(), path), body, use);
}

void HttpUtils::getEntryDocument(const QString &url)
{
    Request request;
    request.method = Method::Get;
    request.url = url;
    request.session = SessionUse::WithoutSession;
    request.entryDocument = true;
    // The entry document gets the smaller of the general limit and its own.
    request.answerLimit = std::min(m_answerLimitBytes, kEntryDocumentLimitBytes);
    send(request);
}

void HttpUtils::httpRequestFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    const Request request = m_inFlight.take(reply);
    // A reply flagged too large was aborted, and whatever part of it arrived is ignored.
    QByteArray body = tooLarge(reply) ? QByteArray() : reply->readAll();
    // An answer that ended before its size could be checked on the way in.
    if (body.size() > request.answerLimit) {
        reply->setProperty(kTooLargeProperty, true);
        body.clear();
    }
    // The status is 0 when no HTTP answer arrived.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    logRequestFinished(reply, status, body);

    // On failure, a 200 whose transfer failed is emitted as code 0, another status as its own
    // number, and a missing HTTP answer as 0.
    if (status == 200 && reply->error() == QNetworkReply::NoError && !tooLarge(reply))
        handleOkAnswer(request, reply, body);
    else
        emit sendJsonRespons(failureObject(reply, status, status == 200 ? 0 : status), status == 200 ? 0 : status);
}

void HttpUtils::handleOkAnswer(const Request &request, const QNetworkReply *reply, const QByteArray &body)
{
    const QString text = QString::fromUtf8(body);
    QJsonObject answer = parseObject(text);
    // An answer that is not an object, lacks "code", or has a code that is not a whole int all get
    // code 1.
    const int code = answer.contains(kCode) ? businessCodeOf(answer) : kNoUsableCode;
    if (code == kNoUsableCode) {
        // An empty answer, whether unparsable text or "{}", is passed on with its raw text in
        // "message": code 0 inside the object, code 1 on the signal.
        if (answer.isEmpty())
            answer = {{kCode, 0}, {kMessage, text}};
        // On an entry document fetch, a page without a code that does not decode to a gateway
        // document is turned into the not-an-entry-document failure.
        if (request.entryDocument && !holdsEntryDocument(answer)) {
            emit sendJsonRespons(failureObject(reply, 200, kNotAnEntryDocument, kNotAnEntryDocumentText),
                                 kNotAnEntryDocument);
            return;
        }
        emit sendJsonRespons(answer, kNoUsableCode);
        return;
    }

    const bool withSession = request.session == SessionUse::WithSession;
    if (code == 200) {
        // A request without session stores nothing: its caller decides what the answer
        // is worth (a sign-in answer that lacks the user record must change nothing).
        const QJsonObject results = answer.value(QStringLiteral("results")).toObject();
        // An answer for an account that has signed out since must not hand its tokens to
        // the next one.
        if (withSession && request.account == accountGeneration() && results.contains(QStringLiteral("credential")))
            updateTokens(results.value(QStringLiteral("credential")).toObject());
        emit sendJsonRespons(answer, 200);
    } else if (code != kTokenInvalidCode || !withSession) {
        emit sendJsonRespons(answer, code);
    } else {
        onTokenRefused(request);
    }
}

void HttpUtils::onTokenRefused(const Request &request)
{
    // A request already repeated after a renewal, or one without a URL, gets no second renewal;
    // its refusal is reported.
    if (request.repeatedAfter != 0 || request.url.isEmpty()) {
        reportTokenInvalid(request.repeatedAfter);
        return;
    }
    // A renewal is already running, so the request waits for its result.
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
    // Otherwise a new renewal starts, with this request first in line.
    m_awaitingRenewal.append(request);
    renewToken();
}

void HttpUtils::repeat(Request request, int renewalId)
{
    // The nonzero id sends a second refusal to reportTokenInvalid() instead of another renewal.
    request.repeatedAfter = renewalId;
    send(request);
}

void HttpUtils::reportTokenInvalid(int renewalId)
{
    // Every request that one renewal could not save shares one report.
    if (renewalId != 0 && renewalId <= m_lastReportedRenewal)
        return;
    // Id 0 always reports and never lowers the mark.
    m_lastReportedRenewal = std::max(m_lastReportedRenewal, renewalId);
    emit tokenInvalid();
}

void HttpUtils::renewToken()
{
    // At most one renewal at a time; later refusals queue in m_awaitingRenewal.
    if (!m_refreshManager.isNull())
        return;
    ++m_renewalCount;
    // The token and account being renewed are read again when the answer arrives.
    m_tokenBeingReplaced = token();
    m_renewalAccount = accountGeneration();

    const QJsonObject body{{QStringLiteral("user_id"), userId()}, {QStringLiteral("refreshToken"), refreshToken()}};
    const QString url = joinUrl(apiBaseUrl(), QStringLiteral("app/refreshToken"));
    // Goes through the shared m_request, so it gets the same headers, signature and TLS. It
    // carries no Authorization header and no envelope.
    prepareRequest(url);
    m_request.setUrl(QUrl(url));

    // A separate manager sends the answer to onRfreshTokenResult(). While m_refreshManager holds
    // it, a renewal counts as running.
    auto *manager = new QNetworkAccessManager(this);
    m_refreshManager = manager;
    connect(manager, &QNetworkAccessManager::finished, this, &HttpUtils::onRfreshTokenResult);
    QNetworkReply *reply = manager->post(m_request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    limitAnswerSize(reply, kRenewalAnswerLimitBytes);
}

void HttpUtils::onRfreshTokenResult(QNetworkReply *reply)
{
    reply->deleteLater();
    const QByteArray body = tooLarge(reply) ? QByteArray() : reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (QNetworkAccessManager *manager = reply->manager()) {
        // Cleared only while it is still the current renewal's manager.
        if (m_refreshManager == manager)
            m_refreshManager.clear();
        manager->deleteLater();
    }

    const QJsonObject answer = parseObjectWithCode(QString::fromUtf8(body));
    const QJsonObject results = answer.value(QStringLiteral("results")).toObject();
    // Success requires HTTP 200, no network error, an answer within its limit, business code 200
    // and a credential.
    const bool renewed = status == 200 && reply->error() == QNetworkReply::NoError && !tooLarge(reply)
                         && !answer.isEmpty()
                         && businessCodeOf(answer) == 200 && results.contains(QStringLiteral("credential"));
    QJsonObject fields{{QStringLiteral("success"), renewed},
                       {QStringLiteral("http_status"), status},
                       {QStringLiteral("network_error"), static_cast<int>(reply->error())}};
    if (answer.contains(kCode))
        fields.insert(QStringLiteral("business_code"), answer.value(kCode));
    logEvent(QStringLiteral("token_refresh_finished"), fields);

    // m_sentCount is the highest sequence sent so far, so every request sent before this answer
    // counts as covered by this renewal.
    m_lastRenewal = {m_renewalCount, m_tokenBeingReplaced, m_sentCount, renewed};
    // The queue is emptied in every case, including the early returns below, so no request is left
    // waiting.
    const QVector<Request> waiting = std::exchange(m_awaitingRenewal, {});
    // The account signed out while its renewal was out: its tokens, new or refused, and
    // the requests that waited for them belong to nobody now.
    if (m_renewalAccount != accountGeneration())
        return;
    if (!renewed) {
        reportTokenInvalid(m_lastRenewal.id);
        return;
    }

    const QJsonObject credential = results.value(QStringLiteral("credential")).toObject();
    const QString newToken = credential.value(QStringLiteral("token")).toString();
    const QString newRefreshToken = credential.value(QStringLiteral("refreshToken")).toString();
    // An empty value keeps the stored token.
    if (!newToken.isEmpty())
        setToken(newToken);
    if (!newRefreshToken.isEmpty())
        setRefreshToken(newRefreshToken);

    // Each waiting request is sent again with the new token, marked with this renewal's id.
    for (const Request &request : waiting)
        repeat(request, m_lastRenewal.id);
}
