// The order monitor against a canned HTTP server: every check answer, and when it comes,
// is the test's choice. The whole purchase against the demo service is in tst_purchaseflow.
#include "service/ordermonitor.h"

#include "cannedhttpserver.h"
#include "service/httputils.h"
#include "service/session.h"
#include "serviceanswer.h"
#include "support/testenvironment.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

const QString kCheckPath = QStringLiteral("/clients/app/checkExpressOrderResult");
const QString kRefreshPath = QStringLiteral("/clients/app/refreshToken");
const QString kTimeoutMessage = QStringLiteral("查询超时，稍后自动重试。");
const QString kLimitMessage = QStringLiteral("查询已暂停，请点击重新查询；下次登录也会更新会员状态。");
const QString kTroubleMessage = QStringLiteral("暂时无法查询支付状态，稍后自动重试。");
const QString kOrderId = QStringLiteral("A1");

// Short intervals so that no test waits for the real three seconds or fifteen minutes.
constexpr int kPollMs = 50;
constexpr int kLimitMs = 60000;
constexpr int kTimeoutMs = 2000;
// Long enough that no second poll comes by itself while a test looks.
constexpr int kNoSecondPollMs = 60000;

using State = OrderMonitor::State;

QList<State> statesOf(const QSignalSpy &spy)
{
    QList<State> states;
    for (const QList<QVariant> &arguments : spy)
        states.append(arguments.at(0).value<State>());
    return states;
}

QStringList messagesOf(const QSignalSpy &spy)
{
    QStringList messages;
    for (const QList<QVariant> &arguments : spy)
        messages.append(arguments.at(0).toString());
    return messages;
}

QStringList repeated(int count, const QString &text)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list.append(text);
    return list;
}

QByteArray code(int value, const QString &message = QString())
{
    QJsonObject answer{{QStringLiteral("code"), value}};
    if (!message.isNull())
        answer.insert(QStringLiteral("message"), message);
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

// A monitor and spies on all of its signals.
struct Watched
{
    explicit Watched(int pollMs = kPollMs, int limitMs = kLimitMs, int timeoutMs = kTimeoutMs)
        : monitor(std::make_unique<OrderMonitor>(nullptr, pollMs, limitMs, timeoutMs)),
          states(monitor.get(), &OrderMonitor::stateChanged),
          confirmed(monitor.get(), &OrderMonitor::paymentConfirmed),
          failures(monitor.get(), &OrderMonitor::pollingFailed),
          authentication(monitor.get(), &OrderMonitor::authenticationRequired)
    {
    }

    int signalsBesidesStates() const { return confirmed.size() + failures.size() + authentication.size(); }

    std::unique_ptr<OrderMonitor> monitor;
    QSignalSpy states;
    QSignalSpy confirmed;
    QSignalSpy failures;
    QSignalSpy authentication;
};

} // namespace

class OrderMonitorTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void emptyOrderIdSendsNothing();
    void paidOrderIsConfirmed();
    void onlyTheNumber200ConfirmsThePayment_data();
    void onlyTheNumber200ConfirmsThePayment();
    void refusalPausesAndCheckAgainResumes_data();
    void refusalPausesAndCheckAgainResumes();
    void temporaryTroubleKeepsPolling_data();
    void temporaryTroubleKeepsPolling();
    void requestWithoutAnswerTimesOutAndPollsAgain();
    void pollingLimitPausesUntilCheckAgain();
    void answerAfterStopChangesNothing();
    void checkAgainPollsAtOnceButNeverTwiceInFlight();
    void rejectedTokenRequiresAuthentication();
    void missingTokenOrOtherUserRequiresAuthentication_data();
    void missingTokenOrOtherUserRequiresAuthentication();
    void otherUserAtAnswerStopsSilently();
    void destructionStopsWithoutSignals();

private:
    QStringList checkedOrders() const;
    // Sends a check of its own and waits for its answer: a check answered before it (on
    // another connection) has reached its client by then.
    void waitForEarlierChecks();

    QTemporaryDir m_home;
    std::unique_ptr<CannedHttpServer> m_server;
};

void OrderMonitorTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
}

void OrderMonitorTest::init()
{
    m_server = std::make_unique<CannedHttpServer>();
    QVERIFY(m_server->start());
    resetSession();
    setApiBaseUrl(m_server->url(QStringLiteral("/clients/")));
    setToken(QStringLiteral("access-1"));
    setRefreshToken(QStringLiteral("refresh-1"));
    applyUserInfo({{QStringLiteral("user_id"), 7}, {QStringLiteral("vip_level"), 1},
                   {QStringLiteral("name"), QStringLiteral("buyer@example.com")}});
}

void OrderMonitorTest::cleanup()
{
    m_server.reset();
}

QStringList OrderMonitorTest::checkedOrders() const
{
    QStringList orders;
    for (const RecordedRequest &request : m_server->requestsFor(kCheckPath))
        orders.append(QJsonDocument::fromJson(request.body).object().value(QStringLiteral("order_id")).toString());
    return orders;
}

void OrderMonitorTest::waitForEarlierChecks()
{
    m_server->enqueue(kCheckPath, CannedAnswer::json(code(202)));
    HttpUtils witness;
    witness.postRelative(QStringLiteral("app/checkExpressOrderResult"), {{QStringLiteral("order_id"), QStringLiteral("witness")}});
    QCOMPARE(waitForAnswer(witness).code, 202);
}

void OrderMonitorTest::emptyOrderIdSendsNothing()
{
    Watched watched;
    watched.monitor->start(QString());
    QCOMPARE(watched.monitor->state(), OrderMonitor::Inactive);
    QVERIFY(!watched.monitor->isActive());
    QCOMPARE(watched.states.size(), 0);
    watched.monitor->checkAgain();
    waitForEarlierChecks();
    QCOMPARE(checkedOrders(), QStringList{QStringLiteral("witness")});
}

void OrderMonitorTest::paidOrderIsConfirmed()
{
    m_server->enqueue(kCheckPath, CannedAnswer::json(code(202)));
    m_server->enqueue(kCheckPath, CannedAnswer::json(code(202)));
    m_server->enqueue(kCheckPath, CannedAnswer::json(code(201)));
    m_server->enqueue(kCheckPath, CannedAnswer::json(code(200, QStringLiteral("ok"))));
    Watched watched;
    watched.monitor->start(kOrderId);
    QCOMPARE(watched.monitor->state(), OrderMonitor::WaitingForPayment);

    QVERIFY(watched.confirmed.wait(10000));
    QCOMPARE(statesOf(watched.states), (QList<State>{OrderMonitor::WaitingForPayment, OrderMonitor::WaitingForActivation,
                                                     OrderMonitor::Inactive, OrderMonitor::Confirmed}));
    QCOMPARE(watched.confirmed.size(), 1);
    QCOMPARE(watched.confirmed.first().at(0).toString(), kOrderId);
    QCOMPARE(watched.failures.size(), 0);
    QVERIFY(!watched.monitor->isActive());
    QVERIFY(watched.monitor->orderId().isEmpty());
    QCOMPARE(checkedOrders(), repeated(4, kOrderId));

    // Confirmed is final: checking again sends nothing.
    watched.monitor->checkAgain();
    waitForEarlierChecks();
    QCOMPARE(checkedOrders().size(), 5);
    QCOMPARE(watched.monitor->state(), OrderMonitor::Confirmed);
}

void OrderMonitorTest::onlyTheNumber200ConfirmsThePayment_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("paid");

    QTest::newRow("number 200") << QByteArray(R"({"code": 200, "message": "ok"})") << true;
    QTest::newRow("number 200 with a fraction part") << QByteArray(R"({"code": 200.0})") << true;
    QTest::newRow("text 202") << QByteArray(R"({"code": "202"})") << false;
    QTest::newRow("text 200") << QByteArray(R"({"code": "200"})") << false;
    QTest::newRow("fraction") << QByteArray(R"({"code": 200.5})") << false;
    QTest::newRow("null") << QByteArray(R"({"code": null})") << false;
    QTest::newRow("true") << QByteArray(R"({"code": true})") << false;
    QTest::newRow("no code") << QByteArray(R"({"message": "paid"})") << false;
    QTest::newRow("array") << QByteArray("[200]") << false;
    QTest::newRow("plain text") << QByteArray("200") << false;
}

void OrderMonitorTest::onlyTheNumber200ConfirmsThePayment()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, paid);

    m_server->enqueue(kCheckPath, CannedAnswer::json(body));
    // Whatever does not settle the order is asked again; that check waits.
    m_server->enqueue(kCheckPath, CannedAnswer::held(code(202)));

    Watched watched;
    watched.monitor->start(kOrderId);
    QTRY_VERIFY_WITH_TIMEOUT(watched.confirmed.size() == 1 || m_server->heldCount(kCheckPath) == 1, 10000);
    if (paid) {
        QCOMPARE(watched.confirmed.size(), 1);
        QCOMPARE(watched.monitor->state(), OrderMonitor::Confirmed);
        QCOMPARE(checkedOrders().size(), 1);
        return;
    }
    QCOMPARE(watched.confirmed.size(), 0);
    QCOMPARE(statesOf(watched.states), QList<State>{OrderMonitor::WaitingForPayment});
    QCOMPARE(messagesOf(watched.failures), QStringList{kTroubleMessage});
    QVERIFY(watched.monitor->isActive());
}

void OrderMonitorTest::refusalPausesAndCheckAgainResumes_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QString>("message");

    QTest::newRow("404 without message") << code(404, QString(QLatin1String(""))) << 200 << QStringLiteral("无法查询该订单，请重试。");
    QTest::newRow("4044 with message") << code(4044, QStringLiteral("订单不存在")) << 200 << QStringLiteral("订单不存在");
    QTest::newRow("4999") << code(4999) << 200 << QStringLiteral("无法查询该订单，请重试。");
    QTest::newRow("HTTP 403") << QByteArray("forbidden") << 403 << QStringLiteral("HTTP 403");
    QTest::newRow("HTTP 400") << QByteArray("bad request") << 400 << QStringLiteral("HTTP 400");
}

void OrderMonitorTest::refusalPausesAndCheckAgainResumes()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, httpStatus);
    QFETCH(QString, message);
    m_server->enqueue(kCheckPath, CannedAnswer::json(answer, httpStatus));

    Watched watched;
    watched.monitor->start(kOrderId);
    QTRY_COMPARE_WITH_TIMEOUT(watched.monitor->state(), OrderMonitor::Paused, 10000);
    QCOMPARE(messagesOf(watched.failures), QStringList{message});
    QCOMPARE(watched.monitor->orderId(), kOrderId);
    QVERIFY(!watched.monitor->isActive());
    QCOMPARE(checkedOrders().size(), 1);

    // Resumed with the same order, from WaitingForPayment.
    m_server->enqueue(kCheckPath, CannedAnswer::held(code(202)));
    watched.states.clear();
    watched.monitor->checkAgain();
    QCOMPARE(statesOf(watched.states), (QList<State>{OrderMonitor::Inactive, OrderMonitor::WaitingForPayment}));
    QVERIFY(watched.monitor->isActive());
    QTRY_COMPARE(m_server->heldCount(kCheckPath), 1);
    QCOMPARE(checkedOrders(), repeated(2, kOrderId));
    QCOMPARE(watched.failures.size(), 1);
}

void OrderMonitorTest::temporaryTroubleKeepsPolling_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("httpStatus");

    QTest::newRow("HTTP 500") << code(500) << 500;
    QTest::newRow("HTTP 502") << QByteArray("bad gateway") << 502;
    QTest::newRow("body without code") << QByteArray(R"({"message": "维护中"})") << 200;
    QTest::newRow("unknown business code") << code(5000, QStringLiteral("x")) << 200;
    QTest::newRow("code 3999") << code(3999) << 200;
}

void OrderMonitorTest::temporaryTroubleKeepsPolling()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, httpStatus);
    for (int i = 0; i < 3; ++i)
        m_server->enqueue(kCheckPath, CannedAnswer::json(answer, httpStatus));
    // Once the trouble is over, the next answer counts again.
    m_server->enqueue(kCheckPath, CannedAnswer::json(code(201)));
    m_server->enqueue(kCheckPath, CannedAnswer::held(code(201)));

    Watched watched;
    watched.monitor->start(kOrderId);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(kCheckPath), 1, 10000);
    QCOMPARE(messagesOf(watched.failures), repeated(3, kTroubleMessage));
    QCOMPARE(statesOf(watched.states), (QList<State>{OrderMonitor::WaitingForPayment, OrderMonitor::WaitingForActivation}));
    QVERIFY(watched.monitor->isActive());
}

void OrderMonitorTest::requestWithoutAnswerTimesOutAndPollsAgain()
{
    // The first check is answered (paid!) only after it timed out: too late to count.
    m_server->enqueue(kCheckPath, CannedAnswer::held(code(200)));
    m_server->enqueue(kCheckPath, CannedAnswer::held(code(202)));
    Watched watched(/*pollMs=*/300, kLimitMs, /*timeoutMs=*/200);
    auto *pause = watched.monitor->findChild<QTimer *>(QStringLiteral("order_poll_timer"));
    watched.monitor->start(kOrderId);

    QVERIFY(watched.failures.wait(10000));
    QCOMPARE(messagesOf(watched.failures), QStringList{kTimeoutMessage});
    // The next request waits one poll interval after the time-out.
    QVERIFY(pause->isActive());
    QCOMPARE(checkedOrders().size(), 1);
    // It may wait for its answer as long as this test needs.
    watched.monitor->findChild<QTimer *>(QStringLiteral("order_request_timer"))->setInterval(kNoSecondPollMs);
    QTRY_COMPARE(checkedOrders().size(), 2);

    // The late 200 and the second check's 202 arrive; the 202 alone counts, so a third
    // check follows.
    m_server->enqueue(kCheckPath, CannedAnswer::held(code(202)));
    m_server->release(kCheckPath);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(kCheckPath), 1, 10000);
    QCOMPARE(checkedOrders(), repeated(3, kOrderId));
    QCOMPARE(watched.confirmed.size(), 0);
    QCOMPARE(statesOf(watched.states), QList<State>{OrderMonitor::WaitingForPayment});
    QCOMPARE(messagesOf(watched.failures), QStringList{kTimeoutMessage});
}

void OrderMonitorTest::pollingLimitPausesUntilCheckAgain()
{
    m_server->enqueue(kCheckPath, CannedAnswer::held(code(202)));
    m_server->enqueue(kCheckPath, CannedAnswer::held(code(202)));
    Watched watched(kPollMs, /*limitMs=*/800);
    watched.monitor->start(kOrderId);
    QVERIFY(watched.failures.wait(10000));
    QCOMPARE(watched.monitor->state(), OrderMonitor::Paused);
    QCOMPARE(messagesOf(watched.failures), QStringList{kLimitMessage});
    QCOMPARE(checkedOrders().size(), 1);

    // A fresh limit for the resumed order: it asks again and pauses again.
    watched.failures.clear();
    watched.monitor->checkAgain();
    QCOMPARE(watched.monitor->state(), OrderMonitor::WaitingForPayment);
    QVERIFY(watched.failures.wait(10000));
    QCOMPARE(messagesOf(watched.failures), QStringList{kLimitMessage});
    QCOMPARE(watched.monitor->state(), OrderMonitor::Paused);
    QCOMPARE(checkedOrders(), repeated(2, kOrderId));
}

void OrderMonitorTest::answerAfterStopChangesNothing()
{
    m_server->enqueue(kCheckPath, CannedAnswer::held(code(200)));
    Watched watched;
    watched.monitor->start(kOrderId);
    QTRY_COMPARE(m_server->heldCount(kCheckPath), 1);

    watched.monitor->stop();
    QCOMPARE(watched.monitor->state(), OrderMonitor::Inactive);
    QVERIFY(watched.monitor->orderId().isEmpty());
    m_server->release(kCheckPath);
    waitForEarlierChecks();
    QCoreApplication::processEvents();
    QCOMPARE(statesOf(watched.states), (QList<State>{OrderMonitor::WaitingForPayment, OrderMonitor::Inactive}));
    QCOMPARE(watched.signalsBesidesStates(), 0);

    // Stopped means forgotten: checking again sends nothing.
    watched.monitor->checkAgain();
    QCOMPARE(checkedOrders(), (QStringList{kOrderId, QStringLiteral("witness")}));
}

void OrderMonitorTest::checkAgainPollsAtOnceButNeverTwiceInFlight()
{
    m_server->enqueue(kCheckPath, CannedAnswer::held(code(201)));
    Watched watched(kNoSecondPollMs);
    watched.monitor->start(kOrderId);
    QTRY_COMPARE(m_server->heldCount(kCheckPath), 1);
    watched.monitor->checkAgain();
    m_server->release(kCheckPath);
    QTRY_COMPARE(watched.monitor->state(), OrderMonitor::WaitingForActivation);
    QCOMPARE(checkedOrders().size(), 1);

    // Between polls it asks at once instead of after the (here: one minute) interval.
    m_server->enqueue(kCheckPath, CannedAnswer::held(code(201)));
    watched.monitor->checkAgain();
    QTRY_COMPARE(m_server->heldCount(kCheckPath), 1);
    QCOMPARE(checkedOrders(), repeated(2, kOrderId));
}

void OrderMonitorTest::rejectedTokenRequiresAuthentication()
{
    // The token is refused and cannot be renewed.
    m_server->enqueue(kCheckPath, CannedAnswer::json(code(4004)));
    m_server->enqueue(kRefreshPath, CannedAnswer::json(code(4005)));
    Watched watched;
    watched.monitor->start(kOrderId);
    QVERIFY(watched.authentication.wait(10000));
    QCOMPARE(watched.authentication.size(), 1);
    QCOMPARE(statesOf(watched.states), (QList<State>{OrderMonitor::WaitingForPayment, OrderMonitor::Inactive}));
    QVERIFY(!watched.monitor->isActive());
    QVERIFY(watched.monitor->orderId().isEmpty());
    QCOMPARE(watched.failures.size(), 0);
    QCOMPARE(m_server->requestsFor(kRefreshPath).size(), 1);
}

void OrderMonitorTest::missingTokenOrOtherUserRequiresAuthentication_data()
{
    QTest::addColumn<bool>("dropToken");
    QTest::addColumn<bool>("pauseFirst");

    QTest::newRow("token gone, polling") << true << false;
    QTest::newRow("other user, polling") << false << false;
    QTest::newRow("other user, paused") << false << true;
}

void OrderMonitorTest::missingTokenOrOtherUserRequiresAuthentication()
{
    QFETCH(bool, dropToken);
    QFETCH(bool, pauseFirst);
    m_server->enqueue(kCheckPath, CannedAnswer::json(code(pauseFirst ? 4044 : 201)));
    Watched watched(kNoSecondPollMs);
    watched.monitor->start(kOrderId);
    QTRY_COMPARE(watched.monitor->state(), pauseFirst ? OrderMonitor::Paused : OrderMonitor::WaitingForActivation);

    if (dropToken)
        setToken(QString());
    else
        applyUserInfo({{QStringLiteral("user_id"), 8}, {QStringLiteral("vip_level"), 1},
                       {QStringLiteral("name"), QStringLiteral("other")}});
    watched.monitor->checkAgain();
    QCOMPARE(watched.authentication.size(), 1);
    QCOMPARE(watched.monitor->state(), OrderMonitor::Inactive);
    QVERIFY(watched.monitor->orderId().isEmpty());
    QCOMPARE(checkedOrders().size(), 1);
}

void OrderMonitorTest::otherUserAtAnswerStopsSilently()
{
    m_server->enqueue(kCheckPath, CannedAnswer::held(code(200)));
    Watched watched(kNoSecondPollMs);
    watched.monitor->start(kOrderId);
    QTRY_COMPARE(m_server->heldCount(kCheckPath), 1);
    applyUserInfo({{QStringLiteral("user_id"), 8}, {QStringLiteral("vip_level"), 1},
                   {QStringLiteral("name"), QStringLiteral("other")}});
    m_server->release(kCheckPath);
    QTRY_COMPARE(watched.monitor->state(), OrderMonitor::Inactive);
    QCOMPARE(statesOf(watched.states), (QList<State>{OrderMonitor::WaitingForPayment, OrderMonitor::Inactive}));
    QCOMPARE(watched.signalsBesidesStates(), 0);
}

void OrderMonitorTest::destructionStopsWithoutSignals()
{
    m_server->enqueue(kCheckPath, CannedAnswer::held(code(200)));
    Watched watched(kNoSecondPollMs);
    watched.monitor->start(kOrderId);
    QTRY_COMPARE(m_server->heldCount(kCheckPath), 1);
    QSignalSpy destroyed(watched.monitor.get(), &QObject::destroyed);
    watched.monitor.reset();
    QCOMPARE(destroyed.size(), 1);
    QCOMPARE(watched.states.size(), 1);
    m_server->release(kCheckPath);
    waitForEarlierChecks();
    QCoreApplication::processEvents();
    QCOMPARE(watched.signalsBesidesStates(), 0);
}

QTEST_GUILESS_MAIN(OrderMonitorTest)
#include "tst_ordermonitor.moc"
