/*
 * Checks that traffic flows through a local HTTP proxy by fetching a list of URLs through it, one
 * at a time, until one answers 200 or 204. start() resets the state and calls startNext(), which
 * sends one request and arms a single-shot timer. onFinished() either reports success or records
 * the error and moves on, while onTimeout() aborts the request so that onFinished() still runs. A
 * run counter, raised by every start() and cancel(), is read again after each emitted signal, so
 * an old run stops if a receiver restarted or cancelled the probe.
 */
#include "proxy/connectionprobe.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

ConnectionProbe::ConnectionProbe(QObject *parent)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &ConnectionProbe::onTimeout);
}

ConnectionProbe::~ConnectionProbe()
{
    // Cancelling here disconnects and aborts a reply still in flight, so it cannot call back into
    // a probe that no longer exists.
    cancel();
}

void ConnectionProbe::start(quint16 proxyPort, const QList<QUrl> &urls, int timeoutMs)
{
    cancel();
    m_manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxyPort));
    // A pooled connection would still run through whatever the proxy routed it to
    // before (another outbound after a switch, or a core that is gone).
    m_manager->clearConnectionCache();
    m_urls = urls;
    m_index = 0;
    m_timeoutMs = timeoutMs;
    m_timer->setInterval(timeoutMs);
    m_lastError.clear();
    startNext();
}

void ConnectionProbe::cancel()
{
    // Any run that captured the old value stops after its current emit.
    ++m_run;
    m_timer->stop();
    if (QNetworkReply *reply = m_reply.data()) {
        // Disconnecting first keeps the finished signal caused by the abort from reaching
        // onFinished() and starting the next URL.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_reply = nullptr;
}

void ConnectionProbe::startNext()
{
    // With an empty list this fires at once from inside start(), with an empty reason.
    if (m_index >= m_urls.size()) {
        emit failed(m_lastError);
        return;
    }
    const QUrl url = m_urls.at(m_index++);
    const quint64 run = m_run;
    emit eventOccurred(QStringLiteral("proxy_probe_started"),
                       {{QStringLiteral("target_host"), url.host()}, {QStringLiteral("timeout_ms"), m_timeoutMs}});
    if (run != m_run)
        return;
    m_clock.start();
    QNetworkReply *reply = m_manager->get(QNetworkRequest(url));
    m_reply = reply;
    m_timer->start();
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onFinished(reply); });
}

void ConnectionProbe::onTimeout()
{
    if (!m_reply)
        return;
    const quint64 run = m_run;
    emit eventOccurred(QStringLiteral("proxy_probe_timeout"),
                       {{QStringLiteral("target_host"), m_reply->url().host()},
                        {QStringLiteral("timeout_ms"), m_timeoutMs}});
    // Aborting finishes the reply, which tries the next URL.
    if (run == m_run && m_reply)
        m_reply->abort();
}

void ConnectionProbe::onFinished(QNetworkReply *reply)
{
    // Deleted even when stale, so replies from an earlier run are freed as well.
    reply->deleteLater();
    if (reply != m_reply)
        return;
    m_timer->stop();
    m_reply = nullptr;
    // The status is 0 when no HTTP response arrived, for example after a refused connection or an
    // abort.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool networkError = reply->error() != QNetworkReply::NoError;
    const bool success = !networkError && (status == 200 || status == 204);
    const quint64 run = m_run;
    emit eventOccurred(QStringLiteral("proxy_probe"),
                       {{QStringLiteral("target_host"), reply->url().host()},
                        {QStringLiteral("status"), status},
                        {QStringLiteral("network_error"), static_cast<int>(reply->error())},
                        {QStringLiteral("message"), networkError ? reply->errorString() : QString()},
                        {QStringLiteral("elapsed_ms"), static_cast<double>(m_clock.elapsed())},
                        {QStringLiteral("success"), success}});
    if (run != m_run)
        return;
    if (success) {
        emit passed();
        return;
    }
    // A reply with no network error but another status, such as 201, is recorded as "HTTP status
    // 201".
    m_lastError = networkError ? reply->errorString() : QStringLiteral("HTTP status %1").arg(status);
    startNext();
}
