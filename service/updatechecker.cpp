/*
 * Checks for a client update by fetching an update document from a short list of sources, one
 * after another, until one gives a decisive answer. start() resets the walk, and fetchNextSource()
 * issues one GET per source. Each GET is guarded by a deadline timer and a body-size limit, which
 * abort the reply and mark it through dynamic properties. sourceFinished() turns the reply into an
 * UpdateResult via decodeUpdateDocument() and evaluateUpdate(). States 1 and 2 end the check; any
 * other result is kept in m_lastError, the next source is tried, and complete() emits completed()
 * when the walk ends.
 */
#include "service/updatechecker.h"

#include "log/eventlog.h"
#include "log/jsontext.h"
#include "service/apiformat.h"
#include "service/entrydocument.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>
#include <QUrlQuery>

namespace {

const QByteArray kUserAgent = QByteArrayLiteral(
    "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/67.0.3396.99 "
    "Safari/537.36");
constexpr char kTooLargeProperty[] = "tooLarge";
constexpr char kDeadlineProperty[] = "deadlineExceeded";
const QString kVersionKey = QStringLiteral("windows_client_ver");

// Keeps the order and compares exact text: ["a","b","a","c"] with count 2 gives ["a","b"], while
// "a" and "a/" count as different.
QStringList firstDistinct(const QStringList &urls, int count)
{
    QStringList distinct;
    for (const QString &url : urls) {
        if (distinct.size() == count)
            break;
        if (!distinct.contains(url))
            distinct.append(url);
    }
    return distinct;
}

QNetworkRequest updateRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    // Both cache attributes and the no-cache header send every check to the network instead of a
    // local cache.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Follows redirects except from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setRawHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache, no-store"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setHeader(QNetworkRequest::UserAgentHeader, kUserAgent);
    request.setRawHeader(QByteArrayLiteral("sign"), currentRequestSignature());
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Certificates are verified and protocols below TLS 1.2 are refused for every source.
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    request.setSslConfiguration(tls);
    return request;
}

UpdateResult failure(const QString &message)
{
    UpdateResult result;
    result.message = message;
    return result;
}

QString transferFailureMessage(const QNetworkReply *reply, int httpStatus)
{
    // This is checked first because the size abort also leaves a network error, which would
    // otherwise read as a connection failure.
    if (reply->property(kTooLargeProperty).toBool())
        return QStringLiteral("无法检查更新：服务器返回的信息过大。");
    // Success needs both: no network error and HTTP status 200. Any other status falls through to
    // the generic message.
    if (reply->error() == QNetworkReply::NoError && httpStatus == 200)
        return QString();
    // A deadline abort also leaves an error, so the flag set by abortForDeadline() tells it apart
    // from other failures.
    if (reply->property(kDeadlineProperty).toBool())
        return QStringLiteral("检查更新超时，请稍后重试。");
    return QStringLiteral("无法连接更新服务器，请检查网络后重试。");
}

} // namespace

QJsonObject decodeUpdateDocument(const QByteArray &body)
{
    // An oversized body gives an empty object, which evaluateUpdate() receives like any unreadable
    // document.
    if (body.size() > UpdateChecker::kMaxBodyBytes)
        return QJsonObject();
    const QJsonObject object = parseJsonText(body).object();
    // A JSON object that carries the version key already is the document. Otherwise its "message"
    // text, or the whole trimmed body when there is no such key, is decoded as an entry document.
    if (object.contains(kVersionKey))
        return object;
    const QString text = object.contains(QStringLiteral("message"))
                             ? object.value(QStringLiteral("message")).toString()
                             : QString::fromUtf8(body).trimmed();
    return decodeEntryDocument(text);
}

UpdateChecker::UpdateChecker(const UpdateCheckerConfig &config, QObject *parent)
    : QObject(parent),
      m_sourceUrls(firstDistinct(config.urls, kMaxSources)),
      m_timeoutMs(qMax(1, config.timeoutMs))
{
    registerUpdateResultType();
    // Requests go out directly and ignore any system or application proxy.
    m_network.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &UpdateChecker::abortForDeadline);
}

UpdateChecker::~UpdateChecker()
{
    m_deadline.stop();
    // The pointer is cleared and the reply disconnected before abort(), because abort() can emit
    // finished() and sourceFinished() must not run on a checker being destroyed.
    if (m_reply) {
        QNetworkReply *reply = m_reply;
        m_reply.clear();
        reply->disconnect(this);
        reply->abort();
    }
}

void UpdateChecker::start(const QString &currentVersion)
{
    // A second start() while a walk is running is ignored, and its version is not taken over.
    if (m_running)
        return;
    m_running = true;
    m_sourceIndex = 0;
    // Cleared so that an error from an earlier check cannot become this check's final message.
    m_lastError.clear();
    m_currentVersion = currentVersion;
    logEvent(QStringLiteral("update_check_started"), {{QStringLiteral("current_version"), currentVersion}});
    fetchNextSource();
}

void UpdateChecker::fetchNextSource()
{
    if (m_sourceIndex >= m_sourceUrls.size()) {
        // Once the list is used up, the last recorded error is reported; with an empty list, the
        // message says that no source exists.
        complete(failure(m_lastError.isEmpty() ? QStringLiteral("无法检查更新：没有可用的更新入口。") : m_lastError));
        return;
    }
    const QString text = m_sourceUrls.at(m_sourceIndex++);
    if (!isWebUrl(text)) {
        m_lastError = QStringLiteral("无法检查更新：更新入口地址无效。");
        // An invalid entry only records an error and moves on through the event loop.
        fetchNextSourceLater();
        return;
    }
    QUrl url(text.trimmed(), QUrl::StrictMode);
    QUrlQuery query(url);
    // The current time in milliseconds makes every URL distinct, so no cache between client and
    // site can answer with an older document.
    query.addQueryItem(QStringLiteral("_brallenvox_update"), QString::number(QDateTime::currentMSecsSinceEpoch()));
    url.setQuery(query);

    QNetworkReply *reply = m_network.get(updateRequest(url));
    // Kept so that abortForDeadline() and the destructor can reach the reply in flight.
    m_reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { limitBodySize(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { sourceFinished(reply); });
    // The deadline restarts for each source, so a whole check can take up to the timeout times the
    // number of sources.
    m_deadline.start(m_timeoutMs);
}

void UpdateChecker::fetchNextSourceLater()
{
    // A zero-delay timer lets the next request start after the current handler returns, instead of
    // recursing through a chain of failing sources.
    QTimer::singleShot(0, this, &UpdateChecker::fetchNextSource);
}

void UpdateChecker::limitBodySize(QNetworkReply *reply)
{
    // Nothing reads the reply before finished(), so bytesAvailable() is the body received so far.
    // The property keeps the abort to one, even though readyRead can fire again.
    if (reply->bytesAvailable() > kMaxBodyBytes && !reply->property(kTooLargeProperty).toBool()) {
        reply->setProperty(kTooLargeProperty, true);
        reply->abort();
    }
}

void UpdateChecker::abortForDeadline()
{
    // The reply may already have finished, in which case there is nothing to abort.
    if (!m_reply)
        return;
    m_reply->setProperty(kDeadlineProperty, true);
    m_reply->abort();
}

void UpdateChecker::sourceFinished(QNetworkReply *reply)
{
    // The timer is stopped and m_reply cleared first, so a late timeout cannot mark or abort this
    // reply.
    m_deadline.stop();
    m_reply.clear();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    UpdateResult result;
    const QString problem = transferFailureMessage(reply, status);
    if (problem.isEmpty())
        result = evaluateUpdate(m_currentVersion, decodeUpdateDocument(reply->readAll()));
    else
        result = failure(problem);

    const QUrl url = reply->url();
    logEvent(QStringLiteral("update_source_result"),
             {{QStringLiteral("host"), url.host()},
              {QStringLiteral("path"), url.path()},
              {QStringLiteral("http_status"), status},
              {QStringLiteral("network_error"), static_cast<int>(reply->error())},
              {QStringLiteral("timeout"), reply->property(kDeadlineProperty).toBool()}});
    // deleteLater() is used because the reply is still emitting finished() while this runs.
    reply->deleteLater();

    // Only states 1 and 2 end the walk; any other result keeps its message as the candidate final
    // error, and the next source is tried.
    if (result.state == 1 || result.state == 2) {
        complete(result);
        return;
    }
    m_lastError = result.message;
    fetchNextSourceLater();
}

void UpdateChecker::complete(const UpdateResult &result)
{
    // m_running is cleared before the signal, so a slot connected to completed() can call start()
    // again.
    m_running = false;
    logEvent(QStringLiteral("update_check_completed"),
             {{QStringLiteral("state"), result.state},
              {QStringLiteral("current_version"), m_currentVersion},
              {QStringLiteral("advertised_version"), result.advertisedVersion}});
    emit completed(result);
}
