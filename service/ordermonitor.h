#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class HttpUtils;
class QJsonObject;

// Follows one order after its payment page was opened: asks the service
// ("app/checkExpressOrderResult") one poll interval after each answer until the membership
// is active, gives every request its own time-out, and pauses once the polling limit has
// passed since start() or the last resume. At most one request is in flight; its
// callbacks carry the generation current when it was sent, and every stop or pause moves
// the generation on, so a late answer never changes the state.
//
//   Inactive --start--> WaitingForPayment <--202/201--> WaitingForActivation
//   waiting --200, the answer's own "code" being the number 200--> Inactive, Confirmed, paymentConfirmed()
//   waiting --limit or refusal (400, 403, 404, 4000-4999)--> Paused --checkAgain--> WaitingForPayment
//   any --stop, new start, other user, rejected token--> Inactive
class OrderMonitor : public QObject
{
    Q_OBJECT

public:
    enum State { Inactive = 0, WaitingForPayment = 1, WaitingForActivation = 2, Paused = 3, Confirmed = 4 };
    Q_ENUM(State)

    static constexpr int kDefaultPollIntervalMs = 3000;
    static constexpr int kDefaultPollingLimitMs = 900000;
    static constexpr int kDefaultRequestTimeoutMs = 10000;

    // Values below 1 ms are raised to 1 ms.
    explicit OrderMonitor(QObject *parent = nullptr, int pollIntervalMs = kDefaultPollIntervalMs,
                          int pollingLimitMs = kDefaultPollingLimitMs, int requestTimeoutMs = kDefaultRequestTimeoutMs);
    // Stops monitoring without signals: whoever listened may be half destroyed already.
    ~OrderMonitor() override;

    // Follows `orderId` from now on, dropping any order followed before; an empty id
    // only stops.
    void start(const QString &orderId);
    // The user says the payment is done: polls at once, or resumes a paused order with
    // a fresh polling limit.
    void checkAgain();
    void stop();

    State state() const { return m_state; }
    QString orderId() const { return m_orderId; }
    bool isActive() const { return m_active; }

signals:
    void paymentConfirmed(const QString &orderId);
    void stateChanged(OrderMonitor::State state);
    // A poll did not give an answer that settles anything; polling goes on unless the
    // state became Paused.
    void pollingFailed(const QString &message);
    // The session can no longer ask for this order: token rejected, token gone, or another
    // user signed in. Monitoring has stopped.
    void authenticationRequired();

private:
    void poll();
    void pause(const QString &message);
    void releaseRequest();
    void setState(State state);
    void keepPolling();
    bool sameUserAsAtStart() const;
    void stopForAuthentication();

    void handleAnswer(HttpUtils *client, quint64 generation, const QJsonObject &answer, int code);
    void handleTokenInvalid(quint64 generation);
    void handleRequestTimeout();

    QTimer m_pollTimer;
    QTimer m_limitTimer;
    QTimer m_requestTimer;
    QPointer<HttpUtils> m_request;
    QString m_orderId;
    quint64 m_generation = 0;
    int m_userIdAtStart = 0;
    int m_pollingLimitMs;
    State m_state = Inactive;
    bool m_active = false;
};
