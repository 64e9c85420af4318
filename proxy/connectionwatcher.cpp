/*
 * Decides whether a live proxy connection still carries traffic, using three inputs: checks built
 * from ConnectionProbe runs through the local proxy, bursts of error lines in the core's output,
 * and periodic requests to the core's controller. A check runs one probe, adds a second after a
 * failure and a third to settle a tie, then emits healthy() or declares the connection lost. Two
 * silent controller requests in a row also declare it lost. declareLost() calls stop() before
 * emitting, so nothing keeps running until start() is called again.
 */
#include "proxy/connectionwatcher.h"

#include "proxy/connectionprobe.h"
#include "proxy/corecontroller.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

// Two failed probes of (at most) three make the connection lost; after one failure it
// takes two passes to outvote it, so a single lost request decides nothing.
constexpr int kProbesFailedForLoss = 2;
constexpr int kPassesAfterFailure = 2;
// Counted in a row: any controller answer resets the count.
constexpr int kControllerFailuresForLoss = 2;

} // namespace

ConnectionWatcher::ConnectionWatcher(QObject *parent)
    : QObject(parent)
    , m_probe(new ConnectionProbe(this))
    , m_intervalTimer(new QTimer(this))
    , m_controllerTimer(new QTimer(this))
    , m_manager(new QNetworkAccessManager(this))
{
    // Controller requests go straight to the loopback port, never through the proxy being watched
    // or through a system proxy.
    m_manager->setProxy(QNetworkProxy::NoProxy);
    // Both timers are single-shot and are rearmed only after a check passes or the controller
    // answers, so a slow check or request never overlaps the next one.
    m_intervalTimer->setSingleShot(true);
    m_controllerTimer->setSingleShot(true);
    connect(m_intervalTimer, &QTimer::timeout, this, [this] { checkNow(QStringLiteral("interval")); });
    connect(m_controllerTimer, &QTimer::timeout, this, &ConnectionWatcher::pingController);
    connect(m_probe, &ConnectionProbe::passed, this, &ConnectionWatcher::onProbePassed);
    connect(m_probe, &ConnectionProbe::failed, this, &ConnectionWatcher::onProbeFailed);
    m_clock.start();
}

ConnectionWatcher::~ConnectionWatcher()
{
    stop();
}

void ConnectionWatcher::start(quint16 proxyPort, const QUrl &probeUrl, int controllerPort,
                              const QString &controllerSecret)
{
    stop();
    m_watching = true;
    m_proxyPort = proxyPort;
    m_probeUrl = probeUrl;
    m_controllerPort = controllerPort;
    m_controllerSecret = controllerSecret;
    m_intervalTimer->start(m_settings.intervalMs);
    // The first interval check comes only after a full interval. The controller is polled only
    // when it has a port and polling is enabled.
    if (m_controllerPort > 0 && m_settings.controllerIntervalMs > 0)
        m_controllerTimer->start(m_settings.controllerIntervalMs);
}

void ConnectionWatcher::stop()
{
    m_watching = false;
    m_intervalTimer->stop();
    m_controllerTimer->stop();
    m_probe->cancel();
    if (QNetworkReply *reply = m_controllerReply.data()) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_controllerReply = nullptr;
    m_controllerFailures = 0;
    // Zeroing m_probesRun makes isChecking() false, so the next checkNow() is not ignored.
    m_probesRun = 0;
    m_probesFailed = 0;
    m_errorTimes.clear();
}

bool ConnectionWatcher::isConnectionError(const QString &line)
{
    // "-0700 2006-01-02 15:04:05 ERROR [id 0ms] inbound/mixed[in]: process connection from
    // ...: dial tcp ...: connection refused", and the same without the time stamp.
    return line.startsWith(QLatin1String("ERROR ")) || line.contains(QLatin1String(" ERROR "));
}

void ConnectionWatcher::coreLine(const QString &line)
{
    if (!m_watching || !isConnectionError(line))
        return;
    const qint64 now = m_clock.elapsed();
    m_errorTimes.append(now);
    // Sliding window: with errorBurst 3 and errorWindowMs 5000, errors at 0, 2000 and 4500 ms
    // start a check. Had the third come at 6000, the error at 0 would drop out, leaving only two.
    while (!m_errorTimes.isEmpty() && now - m_errorTimes.first() > m_settings.errorWindowMs)
        m_errorTimes.removeFirst();
    if (m_errorTimes.size() >= m_settings.errorBurst) {
        // Cleared so the same burst cannot start a second check, even when checkNow() ignores this
        // one because a check is already running.
        m_errorTimes.clear();
        checkNow(QStringLiteral("connection_errors"));
    }
}

void ConnectionWatcher::checkNow(const QString &reason)
{
    if (!m_watching || isChecking())
        return;
    // Stopped so no interval check lands during this one; a pass restarts it, and a loss leaves it
    // stopped.
    m_intervalTimer->stop();
    m_checkReason = reason;
    m_checkClock.start();
    m_probesFailed = 0;
    emit eventOccurred(QStringLiteral("watch_check_started"), {{QStringLiteral("reason"), reason}});
    if (!m_watching)
        return;
    probeNext();
}

void ConnectionWatcher::probeNext()
{
    ++m_probesRun;
    m_probe->start(m_proxyPort, {m_probeUrl}, m_settings.probeTimeoutMs);
}

void ConnectionWatcher::onProbePassed()
{
    // Traces: a pass at once is healthy after one probe. After fail then pass, 2 have run, 1
    // failed and 1 passed, so a third follows. Fail, pass, pass is healthy after three probes,
    // while fail, pass, fail reaches two failures and is lost.
    const int passedSoFar = m_probesRun - m_probesFailed;
    // After a failure, one more pass is needed to outvote it.
    if (m_probesFailed > 0 && passedSoFar < kPassesAfterFailure) {
        probeNext();
        return;
    }
    const QString reason = m_checkReason;
    emit eventOccurred(QStringLiteral("watch_check_passed"),
                       {{QStringLiteral("reason"), reason},
                        {QStringLiteral("probes"), m_probesRun},
                        {QStringLiteral("failed_probes"), m_probesFailed},
                        {QStringLiteral("elapsed_ms"), static_cast<double>(m_checkClock.elapsed())}});
    m_probesRun = 0;
    m_probesFailed = 0;
    if (!m_watching)
        return;
    m_intervalTimer->start(m_settings.intervalMs);
    emit healthy(reason);
}

void ConnectionWatcher::onProbeFailed(const QString &error)
{
    ++m_probesFailed;
    if (m_probesFailed < kProbesFailedForLoss) {
        probeNext();
        return;
    }
    declareLost(m_checkReason, {{QStringLiteral("probes"), m_probesRun},
                                {QStringLiteral("failed_probes"), m_probesFailed},
                                {QStringLiteral("message"), error},
                                {QStringLiteral("elapsed_ms"), static_cast<double>(m_checkClock.elapsed())}});
}

void ConnectionWatcher::pingController()
{
    if (!m_watching)
        return;
    QNetworkRequest request = CoreController::request(m_controllerPort, m_controllerSecret, QStringLiteral("/version"));
    // With the transfer timeout, a core that accepts the connection but never answers ends with no
    // HTTP status and counts as a failure.
    request.setTransferTimeout(m_settings.controllerTimeoutMs);
    QNetworkReply *reply = m_manager->get(request);
    m_controllerReply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onControllerFinished(reply); });
}

void ConnectionWatcher::onControllerFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    if (reply != m_controllerReply)
        return;
    m_controllerReply = nullptr;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Any answer, even a refusal, shows a core that still runs; only silence counts.
    if (status > 0) {
        m_controllerFailures = 0;
        m_controllerTimer->start(m_settings.controllerIntervalMs);
        return;
    }
    ++m_controllerFailures;
    const QJsonObject fields{{QStringLiteral("status"), status},
                             {QStringLiteral("network_error"), static_cast<int>(reply->error())},
                             {QStringLiteral("failures"), m_controllerFailures}};
    if (m_controllerFailures >= kControllerFailuresForLoss) {
        declareLost(QStringLiteral("core_not_responding"), fields);
        return;
    }
    emit eventOccurred(QStringLiteral("watch_controller_failed"), fields);
    // Asked again at once: a stopped core should not cost a whole interval more.
    if (m_watching)
        pingController();
}

void ConnectionWatcher::declareLost(const QString &reason, QJsonObject fields)
{
    fields.insert(QStringLiteral("reason"), reason);
    // Stopping first cancels the probe and any controller request and resets every counter before
    // any receiver hears of the loss.
    stop();
    emit eventOccurred(QStringLiteral("watch_check_failed"), fields);
    emit lost(reason);
}
