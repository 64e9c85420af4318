/*
 * Drives the core's local HTTP controller. select() sends one PUT to /proxies/select carrying the
 * bearer secret and keeps the reply in m_reply. onFinished() reports the answer through
 * eventOccurred(), then selected() on status 204 or failed() otherwise. select() and cancel() both
 * raise m_run, so onFinished() can tell when a receiver of eventOccurred() started or dropped a
 * request, and then stays silent.
 */
#include "proxy/corecontroller.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QUrl>

CoreController::CoreController(QObject *parent)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
{
    // Requests go straight to the loopback controller, never through an application-wide proxy
    // setting.
    m_manager->setProxy(QNetworkProxy::NoProxy);
}

CoreController::~CoreController()
{
    cancel();
}

QString CoreController::makeSecret()
{
    // 24 random bytes from the system generator become 48 lowercase hexadecimal characters.
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(bytes.toHex());
}

QNetworkRequest CoreController::request(int port, const QString &secret, const QString &path)
{
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    request.setRawHeader("Authorization", "Bearer " + secret.toLatin1());
    return request;
}

void CoreController::select(int port, const QString &secret, const QString &tag, int timeoutMs)
{
    // The previous reply is dropped first, so only the newest request can report.
    cancel();
    QNetworkRequest request = CoreController::request(port, secret, QStringLiteral("/proxies/select"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(timeoutMs);
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("name"), tag}}).toJson(QJsonDocument::Compact);

    // On a kept-alive connection the request's head and body segments meet the
    // controller's delayed acknowledgement and stall for 40 ms; a fresh loopback
    // connection costs a fraction of a millisecond.
    m_manager->clearConnectionCache();
    // Started just before put(), so elapsed_ms covers both the connection and the answer.
    m_clock.start();
    QNetworkReply *reply = m_manager->put(request, body);
    m_reply = reply;
    // The reply is captured so onFinished() can compare it with m_reply and ignore replies that
    // were replaced.
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onFinished(reply); });
}

void CoreController::cancel()
{
    ++m_run;
    if (QNetworkReply *reply = m_reply.data()) {
        // Disconnected first, so nothing that abort() triggers reaches onFinished().
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_reply = nullptr;
}

void CoreController::onFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    if (reply != m_reply)
        return;
    m_reply = nullptr;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A receiver of eventOccurred() may call select() or cancel(), which raises m_run; the verdict
    // below then belongs to a dropped request.
    const quint64 run = m_run;
    emit eventOccurred(QStringLiteral("node_switch"),
                       {{QStringLiteral("status"), status},
                        {QStringLiteral("network_error"), static_cast<int>(reply->error())},
                        {QStringLiteral("elapsed_ms"), static_cast<double>(m_clock.elapsed())}});
    if (run != m_run)
        return;
    // Any status other than 204 counts as failure, including 0 when no HTTP answer came.
    if (status == 204)
        emit selected();
    else
        emit failed();
}
