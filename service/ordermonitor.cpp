/*
 * Polls the service for one order's payment result on single-shot timers, with at most one
 * HttpUtils client alive at a time. start() resets through stop(), records the signed-in user,
 * starts the polling limit and polls at once. Each answer then either confirms, schedules the next
 * poll through keepPolling(), or pauses. Every stop and pause moves m_generation on and releases
 * the client, and each callback compares the generation and client captured when the request was
 * sent, so a reply that arrives late is dropped.
 */
#include "service/ordermonitor.h"

#include "service/httputils.h"
#include "service/session.h"

#include <QJsonObject>

#include <algorithm>

namespace {

const QString kCheckPath = QStringLiteral("app/checkExpressOrderResult");

const QString kTimeoutMessage = QStringLiteral("查询超时，稍后自动重试。");
const QString kLimitMessage = QStringLiteral("查询已暂停，请点击重新查询；下次登录也会更新会员状态。");
const QString kRefusedMessage = QStringLiteral("无法查询该订单，请重试。");
const QString kTroubleMessage = QStringLiteral("暂时无法查询支付状态，稍后自动重试。");

constexpr int kPaidAndActive = 200;
constexpr int kActivating = 201;
constexpr int kNotPaid = 202;

// Answers with which the service says it will not report this order at all: asking
// again on a timer would only repeat them.
bool isRefusal(int code)
{
    // Example: 4004 lies in 4000-4999 and pauses the monitor; 500 or 0 is no refusal and leads to
    // another poll.
    return code == 400 || code == 403 || code == 404 || (code >= 4000 && code <= 4999);
}

// Paid and active only when the service itself says so: its "code" is the number 200. An
// answer that reached 200 some other way (the code as text, a fraction, null, none at all)
// settles nothing, since confirming a payment that was not made would tell the user the
// membership is active.
bool saysPaid(const QJsonObject &answer)
{
    const QJsonValue code = answer.value(QStringLiteral("code"));
    // isDouble() rejects the text "200", null and a missing code, and a fraction such as 200.5
    // fails the comparison.
    return code.isDouble() && code.toDouble() == kPaidAndActive;
}

} // namespace

OrderMonitor::OrderMonitor(QObject *parent, int pollIntervalMs, int pollingLimitMs, int requestTimeoutMs)
    : QObject(parent), m_pollingLimitMs(std::max(1, pollingLimitMs))
{
    // Registered so that stateChanged() can carry a State through queued connections.
    qRegisterMetaType<OrderMonitor::State>("OrderMonitor::State");

    // Children with names, so that tests can find the pauses and shorten them.
    m_pollTimer.setParent(this);
    m_pollTimer.setObjectName(QStringLiteral("order_poll_timer"));
    m_requestTimer.setParent(this);
    m_requestTimer.setObjectName(QStringLiteral("order_request_timer"));
    m_limitTimer.setParent(this);
    m_limitTimer.setObjectName(QStringLiteral("order_limit_timer"));

    // Single-shot because every answer restarts it through keepPolling(), so the interval runs
    // from one answer to the next request rather than on a fixed beat.
    m_pollTimer.setSingleShot(true);
    m_pollTimer.setInterval(std::max(1, pollIntervalMs));
    m_limitTimer.setSingleShot(true);
    m_limitTimer.setTimerType(Qt::PreciseTimer);
    m_limitTimer.setInterval(m_pollingLimitMs);
    m_requestTimer.setSingleShot(true);
    m_requestTimer.setTimerType(Qt::PreciseTimer);
    m_requestTimer.setInterval(std::max(1, requestTimeoutMs));

    connect(&m_pollTimer, &QTimer::timeout, this, &OrderMonitor::poll);
    connect(&m_limitTimer, &QTimer::timeout, this, [this] { pause(kLimitMessage); });
    connect(&m_requestTimer, &QTimer::timeout, this, &OrderMonitor::handleRequestTimeout);
}

OrderMonitor::~OrderMonitor()
{
    const QSignalBlocker silence(this);
    stop();
}

void OrderMonitor::stop()
{
    // Moving the generation first makes any answer or tokenInvalid() still on its way for the old
    // request fail its generation check.
    ++m_generation;
    m_active = false;
    m_pollTimer.stop();
    m_limitTimer.stop();
    releaseRequest();
    // With the order id cleared, checkAgain() does nothing until the next start().
    m_orderId.clear();
    setState(Inactive);
}

void OrderMonitor::start(const QString &orderId)
{
    stop();
    if (orderId.isEmpty())
        return;
    m_orderId = orderId;
    m_userIdAtStart = userId();
    m_active = true;
    setState(WaitingForPayment);
    // Started only here, so checkAgain() on an active order keeps the running limit, while
    // resuming a paused one goes through start() and gets a fresh limit.
    m_limitTimer.start();
    poll();
}

void OrderMonitor::checkAgain()
{
    if (m_orderId.isEmpty())
        return;
    if (!sameUserAsAtStart()) {
        stopForAuthentication();
        return;
    }
    if (m_active) {
        m_pollTimer.stop();
        poll();
        return;
    }
    // Copied because start() calls stop(), which clears m_orderId while the reference passed to
    // start() would still point at it.
    const QString orderId = m_orderId;
    start(orderId);
}

void OrderMonitor::poll()
{
    // A poll asked for while a request is in flight is dropped, not queued.
    if (!m_active || m_request || m_orderId.isEmpty())
        return;
    if (!sameUserAsAtStart() || token().isEmpty()) {
        stopForAuthentication();
        return;
    }

    // A new client for every poll, parented to the monitor, so that releaseRequest() can drop it
    // together with its connections.
    auto *client = new HttpUtils(this);
    m_request = client;
    const quint64 generation = m_generation;
    connect(client, &HttpUtils::sendJsonRespons, this, [this, client, generation](const QJsonObject &answer, int code) {
        handleAnswer(client, generation, answer, code);
    });
    connect(client, &HttpUtils::tokenInvalid, this, [this, generation] { handleTokenInvalid(generation); });
    // Started before sending, so the time-out covers everything up to handleAnswer() or
    // handleRequestTimeout().
    m_requestTimer.start();
    client->postRelative(kCheckPath, {{QStringLiteral("order_id"), m_orderId}});
}

void OrderMonitor::pause(const QString &message)
{
    ++m_generation;
    m_active = false;
    m_pollTimer.stop();
    m_limitTimer.stop();
    releaseRequest();
    // Unlike stop(), the order id is kept, so checkAgain() can resume this order.
    setState(Paused);
    emit pollingFailed(message);
}

// Disconnected before it goes, so nothing the request still receives reaches the monitor.
void OrderMonitor::releaseRequest()
{
    m_requestTimer.stop();
    if (m_request) {
        // deleteLater() only deletes on a later turn of the event loop; disconnecting first keeps
        // signals emitted in between from reaching the monitor.
        disconnect(m_request, nullptr, this, nullptr);
        m_request->deleteLater();
    }
    m_request.clear();
}

void OrderMonitor::setState(State state)
{
    // Repeated states emit nothing, so a run of 202 answers gives a single stateChanged().
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

void OrderMonitor::keepPolling()
{
    // After pause() or stop() m_active is false, so nothing schedules another poll.
    if (m_active)
        m_pollTimer.start();
}

bool OrderMonitor::sameUserAsAtStart() const
{
    return userId() == m_userIdAtStart;
}

void OrderMonitor::stopForAuthentication()
{
    stop();
    emit authenticationRequired();
}

void OrderMonitor::handleAnswer(HttpUtils *client, quint64 generation, const QJsonObject &answer, int code)
{
    if (!m_active || generation != m_generation || client != m_request)
        return;
    releaseRequest();
    // Here the monitor stops without authenticationRequired(), whereas poll() and checkAgain()
    // emit it for the same mismatch.
    if (!sameUserAsAtStart()) {
        stop();
        return;
    }

    // An HTTP 200 whose "code" is not a whole number arrives as returnCode 1 and ends in the last
    // branch.
    if (code == kPaidAndActive && saysPaid(answer)) {
        const QString orderId = m_orderId;
        // stop() clears m_orderId and sets Inactive, so the id is copied first and the state then
        // moves from Inactive to Confirmed.
        stop();
        setState(Confirmed);
        emit paymentConfirmed(orderId);
    } else if (code == kActivating) {
        setState(WaitingForActivation);
        keepPolling();
    } else if (code == kNotPaid) {
        setState(WaitingForPayment);
        keepPolling();
    } else if (isRefusal(code)) {
        const QString message = answer.value(QStringLiteral("message")).toString();
        pause(message.isEmpty() ? kRefusedMessage : message);
    } else {
        // Example: 500, 0 or 1 reports the trouble but leaves the state as it was and polls again.
        emit pollingFailed(kTroubleMessage);
        keepPolling();
    }
}

void OrderMonitor::handleTokenInvalid(quint64 generation)
{
    if (m_active && generation == m_generation)
        stopForAuthentication();
}

void OrderMonitor::handleRequestTimeout()
{
    // The generation stays the same; the released client is already disconnected, so its late
    // answer is lost, and the next poll follows one interval later.
    releaseRequest();
    emit pollingFailed(kTimeoutMessage);
    keepPolling();
}
