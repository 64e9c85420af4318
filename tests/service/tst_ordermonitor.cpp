/*
 * Tests OrderMonitor against a demo payment service running as a separate process. Each test signs
 * in, creates an express order over HTTP, starts a monitor on it, and steers the service through
 * control calls: forced check answers, per-path delays and token settings. The results are read
 * from two sides: QSignalSpy objects on the monitor's four signals, and the service's own request
 * log, which checksFor narrows to the order checks for one order. init resets the service controls
 * and the session before every test. Timing tests shorten the poll, limit and time-out intervals
 * through the monitor's constructor.
 */
#include "service/ordermonitor.h"

#include "demoserviceprocess.h"
#include "service/httputils.h"
#include "service/plancatalogue.h"
#include "service/session.h"
#include "serviceanswer.h"
#include "support/testenvironment.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Compared with the path the service logs, so it keeps the leading slash; the HttpUtils calls use
// the relative form without it.
const QString kCheckPath = QStringLiteral("/clients/app/checkExpressOrderResult");
// The messages that pollingFailed is expected to carry: for a time-out, for the polling limit and
// for temporary trouble. They are compared verbatim.
const QString kTimeoutMessage = QStringLiteral("查询超时，稍后自动重试。");
const QString kLimitMessage = QStringLiteral("查询已暂停，请点击重新查询；下次登录也会更新会员状态。");
const QString kTroubleMessage = QStringLiteral("暂时无法查询支付状态，稍后自动重试。");

// Short intervals so that no test waits for the real three seconds or fifteen minutes.
constexpr int kPollMs = 50;
// One minute, so tests that are not about the limit never reach it within their ten-second waits.
constexpr int kLimitMs = 60000;
// Longer than the 1500 ms check delay the tests use, so a delayed answer still arrives in time.
// Only requestWithoutAnswerTimesOutAndPollsAgain lowers it to 200 ms to force time-outs.
constexpr int kTimeoutMs = 2000;

using State = OrderMonitor::State;

// Turns each recorded stateChanged emission into its State argument, in emission order, so that a
// test can compare the whole sequence of transitions at once.
QList<State> statesOf(const QSignalSpy &spy)
{
    QList<State> states;
    for (const QList<QVariant> &arguments : spy)
        states.append(arguments.at(0).value<State>());
    return states;
}

// Takes the first argument of each recorded pollingFailed emission as the failure message, in
// emission order.
QStringList messagesOf(const QSignalSpy &spy)
{
    QStringList messages;
    for (const QList<QVariant> &arguments : spy)
        messages.append(arguments.at(0).toString());
    return messages;
}

// Sends one POST with a fresh client and blocks until its answer. The path is relative to the API
// base URL that signIn sets.
Answer post(const QString &path, const QJsonObject &body)
{
    HttpUtils client;
    client.postRelative(path, body);
    return waitForAnswer(client);
}

// A monitor and spies on all of its signals.
struct Watched
{
    // Members are initialised in declaration order, so the monitor exists before the spies attach
    // to it. The monitor has no parent, so only the unique_ptr owns it, and a test can destroy it
    // while the spies live on.
    explicit Watched(int pollMs = kPollMs, int limitMs = kLimitMs, int timeoutMs = kTimeoutMs)
        : monitor(std::make_unique<OrderMonitor>(nullptr, pollMs, limitMs, timeoutMs)),
          states(monitor.get(), &OrderMonitor::stateChanged),
          confirmed(monitor.get(), &OrderMonitor::paymentConfirmed),
          failures(monitor.get(), &OrderMonitor::pollingFailed),
          authentication(monitor.get(), &OrderMonitor::authenticationRequired)
    {
    }

    std::unique_ptr<OrderMonitor> monitor;
    QSignalSpy states;
    QSignalSpy confirmed;
    QSignalSpy failures;
    QSignalSpy authentication;
};

} // namespace

// Each private slot runs as one test, with init before it. Slots ending in _data supply the rows
// for the slot of the same name.
class OrderMonitorTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void emptyOrderIdSendsNothing();
    void paidOrderIsConfirmedAndActivatesTheMembership();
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
    void signIn();
    QString createOrder();
    // The order checks the demo service received for this order.
    QList<QJsonObject> checksFor(const QString &orderId);
    // Sends a slow order check of its own and waits for its answer: every check that
    // reached the service before it has been answered by then.
    void waitForEarlierChecks();
    void setCheckAnswer(const QJsonValue &answer);
    void delayChecks(int ms);

    // A temporary home that initTestCase points the user directories at; it is removed when the
    // test object is destroyed.
    QTemporaryDir m_home;
    // One service process for the whole run; init resets its controls before every test.
    DemoServiceProcess m_service;
};

// Runs once before all tests. If the service fails to start, the error it reports becomes the
// failure message.
void OrderMonitorTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QString error;
    QVERIFY2(m_service.start({QStringLiteral("--activation-delay"), QStringLiteral("1")}, &error), qPrintable(error));
}

void OrderMonitorTest::init()
{
    // Clears forced check answers, path delays and token rejection, so nothing one test sets up
    // reaches the next.
    QVERIFY(m_service.control({{QStringLiteral("reject_tokens"), false},
                               {QStringLiteral("refresh_status"), 0},
                               {QStringLiteral("path_delays"), QJsonObject()},
                               {QStringLiteral("order_check_answer"), QJsonValue::Null}}));
    // resetSession followed by signIn gives every test a fresh token and user, undoing setToken or
    // applyUserInfo calls made by earlier tests.
    resetSession();
    signIn();
}

void OrderMonitorTest::signIn()
{
    // Must come before post, whose paths are relative to this base URL.
    setApiBaseUrl(m_service.apiBaseUrl());
    const Answer login = post(QStringLiteral("app/login"), {{QStringLiteral("email"), QStringLiteral("demo@example.com")},
                                                           {QStringLiteral("password"), QStringLiteral("demo1234")}});
    QCOMPARE(login.code, 200);
    // Stores the token and user from the login answer; the check below confirms that a token was
    // taken.
    applyLoginResult(login.json);
    QVERIFY(!token().isEmpty());
}

QString OrderMonitorTest::createOrder()
{
    const Answer order = post(QStringLiteral("app/expressorder"), PlanCatalogue::orderRequest(1, QStringLiteral("card")));
    // Returns an empty string on any non-200 answer, so a caller that checks isEmpty fails early.
    return order.code == 200 ? order.json.value(QStringLiteral("orderID")).toString() : QString();
}

QList<QJsonObject> OrderMonitorTest::checksFor(const QString &orderId)
{
    QList<QJsonObject> checks;
    // Reads the service's full request log on every call. Bodies are logged as JSON text and
    // parsed back, then matched on both path and order_id, so witness checks and other orders are
    // excluded.
    for (const QJsonValue &value : m_service.state().value(QStringLiteral("requests")).toArray()) {
        const QJsonObject request = value.toObject();
        const QJsonObject body = QJsonDocument::fromJson(request.value(QStringLiteral("body")).toString().toUtf8()).object();
        if (request.value(QStringLiteral("path")).toString() == kCheckPath
            && body.value(QStringLiteral("order_id")).toString() == orderId)
            checks.append(body);
    }
    return checks;
}

void OrderMonitorTest::waitForEarlierChecks()
{
    HttpUtils witness;
    // The id "witness" matches no created order, so checksFor never counts this request.
    witness.postRelative(QStringLiteral("app/checkExpressOrderResult"), {{QStringLiteral("order_id"), QStringLiteral("witness")}});
    // The 15-second wait leaves room for the check delay, which applies to this request as well;
    // an answer code of -1 fails the test.
    QVERIFY(waitForAnswer(witness, 15000).code != -1);
}

void OrderMonitorTest::setCheckAnswer(const QJsonValue &answer)
{
    QVERIFY(m_service.control({{QStringLiteral("order_check_answer"), answer}}));
}

void OrderMonitorTest::delayChecks(int ms)
{
    // Replaces the whole path_delays object with one entry for the check path only.
    QVERIFY(m_service.control({{QStringLiteral("path_delays"), QJsonObject{{kCheckPath, ms}}}}));
}

// With an empty order id, start leaves the monitor Inactive without emitting stateChanged, and
// checkAgain has nothing to resume. The unchanged request count shows that neither call reached
// the service.
void OrderMonitorTest::emptyOrderIdSendsNothing()
{
    Watched watched;
    const int before = m_service.state().value(QStringLiteral("requests")).toArray().size();
    watched.monitor->start(QString());
    QCOMPARE(watched.monitor->state(), OrderMonitor::Inactive);
    QVERIFY(!watched.monitor->isActive());
    QCOMPARE(watched.states.size(), 0);
    watched.monitor->checkAgain();
    QCOMPARE(m_service.state().value(QStringLiteral("requests")).toArray().size(), before);
}

// Follows a payment end to end. Inactive comes before Confirmed in the expected sequence, so the
// monitor stops, clearing its order id, before it reports the confirmation.
void OrderMonitorTest::paidOrderIsConfirmedAndActivatesTheMembership()
{
    const QString orderId = createOrder();
    QVERIFY(!orderId.isEmpty());
    Watched watched;
    watched.monitor->start(orderId);
    QCOMPARE(watched.monitor->state(), OrderMonitor::WaitingForPayment);

    // Unpaid: 202 again and again, the state stays.
    QTRY_VERIFY_WITH_TIMEOUT(checksFor(orderId).size() >= 3, 10000);
    QCOMPARE(statesOf(watched.states), QList<State>{OrderMonitor::WaitingForPayment});

    // Marks the order as paid through the demo endpoint rather than the app API; the exact reply
    // body is compared.
    QCOMPARE(m_service.rawRequest("POST", QStringLiteral("/_demo/pay"),
                                  QJsonDocument(QJsonObject{{QStringLiteral("order_id"), orderId}}).toJson(),
                                  "application/json"),
             QByteArray(R"({"code": 200})"));
    // The ten-second wait also covers the activation delay that the service was started with.
    QVERIFY(watched.confirmed.wait(10000));
    QCOMPARE(statesOf(watched.states), (QList<State>{OrderMonitor::WaitingForPayment, OrderMonitor::WaitingForActivation,
                                                     OrderMonitor::Inactive, OrderMonitor::Confirmed}));
    QCOMPARE(watched.confirmed.size(), 1);
    QCOMPARE(watched.confirmed.first().at(0).toString(), orderId);
    QCOMPARE(watched.failures.size(), 0);
    QCOMPARE(watched.monitor->state(), OrderMonitor::Confirmed);
    QVERIFY(!watched.monitor->isActive());
    QVERIFY(watched.monitor->orderId().isEmpty());

    // Confirmed is final: checking again does nothing.
    const int checks = checksFor(orderId).size();
    watched.monitor->checkAgain();
    QCOMPARE(checksFor(orderId).size(), checks);

    // The membership now shows the plan and runs beyond today.
    HttpUtils client;
    // Asks the service for the user info, so the membership is checked on the service side as well
    // as in the session.
    client.getRelative(QStringLiteral("app/getUserInfo?user_id=") + QString::number(userId()));
    const Answer info = waitForAnswer(client);
    QCOMPARE(info.code, 200);
    applyLoginResult(info.json);
    QCOMPARE(vipName(), QStringLiteral("月度会员"));
    // The period is parsed as yyyy-MM-dd and must lie at least 31 days ahead of today.
    QVERIFY(QDate::fromString(period(), QStringLiteral("yyyy-MM-dd")) >= QDate::currentDate().addDays(31));
}

void OrderMonitorTest::refusalPausesAndCheckAgainResumes_data()
{
    // Each row is a forced check answer that the monitor treats as a refusal, together with the
    // pollingFailed message expected for it. With an empty or absent message, a business code gets
    // the default text; a given message passes through. Rows with _http_status expect "HTTP "
    // followed by that status.
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("message");

    QTest::newRow("404 without message") << QJsonObject{{QStringLiteral("code"), 404}, {QStringLiteral("message"), QString()}}
                                         << QStringLiteral("无法查询该订单，请重试。");
    QTest::newRow("4044 with message") << QJsonObject{{QStringLiteral("code"), 4044}, {QStringLiteral("message"), QStringLiteral("订单不存在")}}
                                       << QStringLiteral("订单不存在");
    QTest::newRow("4999") << QJsonObject{{QStringLiteral("code"), 4999}} << QStringLiteral("无法查询该订单，请重试。");
    QTest::newRow("HTTP 403") << QJsonObject{{QStringLiteral("code"), 403}, {QStringLiteral("_http_status"), 403}}
                              << QStringLiteral("HTTP 403");
    QTest::newRow("HTTP 400") << QJsonObject{{QStringLiteral("code"), 400}, {QStringLiteral("_http_status"), 400}}
                              << QStringLiteral("HTTP 400");
}

void OrderMonitorTest::refusalPausesAndCheckAgainResumes()
{
    QFETCH(QJsonObject, answer);
    QFETCH(QString, message);
    const QString orderId = createOrder();
    setCheckAnswer(answer);

    Watched watched;
    watched.monitor->start(orderId);
    QTRY_COMPARE_WITH_TIMEOUT(watched.monitor->state(), OrderMonitor::Paused, 10000);
    QCOMPARE(messagesOf(watched.failures), QStringList{message});
    QCOMPARE(watched.monitor->orderId(), orderId);
    QVERIFY(!watched.monitor->isActive());
    // A refusal pauses after a single check: no retry is sent, and the paused monitor keeps its
    // order id.
    QCOMPARE(checksFor(orderId).size(), 1);

    // Resumed with the same order, from WaitingForPayment.
    setCheckAnswer(QJsonValue::Null);
    watched.states.clear();
    watched.monitor->checkAgain();
    // Resuming from Paused goes through Inactive before it returns to WaitingForPayment.
    QCOMPARE(statesOf(watched.states), (QList<State>{OrderMonitor::Inactive, OrderMonitor::WaitingForPayment}));
    QVERIFY(watched.monitor->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(checksFor(orderId).size() >= 3, 10000);
    QCOMPARE(watched.monitor->state(), OrderMonitor::WaitingForPayment);
    // Normal unpaid answers add no failure, so the count stays at the single refusal.
    QCOMPARE(watched.failures.size(), 1);
}

void OrderMonitorTest::temporaryTroubleKeepsPolling_data()
{
    // Answers that the monitor must treat as temporary: server errors, a body without a code,
    // unknown codes, and codes not sent as whole numbers.
    QTest::addColumn<QJsonObject>("answer");

    QTest::newRow("HTTP 500") << QJsonObject{{QStringLiteral("code"), 500}, {QStringLiteral("_http_status"), 500}};
    QTest::newRow("HTTP 502") << QJsonObject{{QStringLiteral("_http_status"), 502}};
    QTest::newRow("body without code") << QJsonObject{{QStringLiteral("message"), QStringLiteral("维护中")}};
    QTest::newRow("unknown business code") << QJsonObject{{QStringLiteral("code"), 5000}, {QStringLiteral("message"), QStringLiteral("x")}};
    QTest::newRow("code 3999") << QJsonObject{{QStringLiteral("code"), 3999}};
    // Codes the service did not send as numbers confirm nothing, whatever they read.
    QTest::newRow("not paid, as text") << QJsonObject{{QStringLiteral("code"), QStringLiteral("202")}};
    QTest::newRow("paid, as text") << QJsonObject{{QStringLiteral("code"), QStringLiteral("200")}};
    QTest::newRow("paid, with a fraction") << QJsonObject{{QStringLiteral("code"), 200.5}};
}

void OrderMonitorTest::temporaryTroubleKeepsPolling()
{
    QFETCH(QJsonObject, answer);
    const QString orderId = createOrder();
    setCheckAnswer(answer);

    Watched watched;
    watched.monitor->start(orderId);
    // At least three failures show that polling went on after each troubled answer rather than
    // pausing.
    QTRY_VERIFY_WITH_TIMEOUT(watched.failures.size() >= 3, 10000);
    for (const QString &message : messagesOf(watched.failures))
        QCOMPARE(message, kTroubleMessage);
    QCOMPARE(statesOf(watched.states), QList<State>{OrderMonitor::WaitingForPayment});
    QVERIFY(watched.monitor->isActive());

    // Once the trouble is over, the next answer counts again.
    setCheckAnswer(QJsonObject{{QStringLiteral("code"), 201}});
    QTRY_COMPARE_WITH_TIMEOUT(watched.monitor->state(), OrderMonitor::WaitingForActivation, 10000);
}

void OrderMonitorTest::requestWithoutAnswerTimesOutAndPollsAgain()
{
    const QString orderId = createOrder();
    // Checks are answered after 1500 ms but the time-out below is 200 ms, so every request times
    // out.
    delayChecks(1500);
    Watched watched(/*pollMs=*/300, kLimitMs, /*timeoutMs=*/200);
    watched.monitor->start(orderId);

    QTRY_VERIFY_WITH_TIMEOUT(checksFor(orderId).size() >= 2, 10000);
    QVERIFY(watched.failures.size() >= 1);
    for (const QString &message : messagesOf(watched.failures))
        QCOMPARE(message, kTimeoutMessage);
    QCOMPARE(statesOf(watched.states), QList<State>{OrderMonitor::WaitingForPayment});

    // The next request waits for the time-out and then one poll interval.
    const QJsonArray requests = m_service.state().value(QStringLiteral("requests")).toArray();
    QList<double> times;
    for (const QJsonValue &value : requests) {
        const QJsonObject request = value.toObject();
        if (request.value(QStringLiteral("body")).toString().contains(orderId))
            times.append(request.value(QStringLiteral("time")).toDouble());
    }
    QVERIFY(times.size() >= 2);
    // Times are in seconds. The expected gap is the 200 ms time-out plus the 300 ms poll, 500 ms
    // in all; 0.45 leaves 50 ms of slack. On failure, the measured gap is printed.
    QVERIFY2(times.at(1) - times.at(0) >= 0.45, qPrintable(QString::number(times.at(1) - times.at(0))));

    // The answers of timed-out requests, arriving late, change nothing.
    watched.monitor->stop();
    const int failures = watched.failures.size();
    waitForEarlierChecks();
    QCoreApplication::processEvents();
    QCOMPARE(watched.failures.size(), failures);
    QCOMPARE(watched.monitor->state(), OrderMonitor::Inactive);
    QCOMPARE(watched.confirmed.size(), 0);
}

void OrderMonitorTest::pollingLimitPausesUntilCheckAgain()
{
    const QString orderId = createOrder();
    // With an 800 ms limit and a 50 ms poll, the limit message arrives after many checks, and the
    // monitor pauses.
    Watched watched(kPollMs, /*limitMs=*/800);
    watched.monitor->start(orderId);
    QVERIFY(watched.failures.wait(10000));
    QCOMPARE(watched.monitor->state(), OrderMonitor::Paused);
    QCOMPARE(messagesOf(watched.failures), QStringList{kLimitMessage});
    const int checks = checksFor(orderId).size();
    QVERIFY(checks >= 1);

    // A fresh limit for the resumed order: it polls again and pauses again.
    watched.failures.clear();
    // checkAgain starts a fresh limit for the same order, which is why a second limit message
    // arrives later.
    watched.monitor->checkAgain();
    QCOMPARE(watched.monitor->state(), OrderMonitor::WaitingForPayment);
    QVERIFY(watched.failures.wait(10000));
    QCOMPARE(messagesOf(watched.failures), QStringList{kLimitMessage});
    QCOMPARE(watched.monitor->state(), OrderMonitor::Paused);
    QVERIFY(checksFor(orderId).size() > checks);
    QCOMPARE(watched.monitor->orderId(), orderId);
}

void OrderMonitorTest::answerAfterStopChangesNothing()
{
    const QString orderId = createOrder();
    // A forced paid answer that is delayed by 1.5 s, so stop can come while it is still in flight.
    setCheckAnswer(QJsonObject{{QStringLiteral("code"), 200}});
    delayChecks(1500);
    Watched watched;
    watched.monitor->start(orderId);
    QTRY_COMPARE_WITH_TIMEOUT(checksFor(orderId).size(), 1, 10000);

    watched.monitor->stop();
    QCOMPARE(watched.monitor->state(), OrderMonitor::Inactive);
    // stop clears the order id; this is why the later checkAgain sends nothing.
    QVERIFY(watched.monitor->orderId().isEmpty());
    waitForEarlierChecks();
    QCoreApplication::processEvents();
    QCOMPARE(statesOf(watched.states), (QList<State>{OrderMonitor::WaitingForPayment, OrderMonitor::Inactive}));
    QCOMPARE(watched.confirmed.size(), 0);
    QCOMPARE(watched.failures.size(), 0);

    // Stopped means forgotten: checking again sends nothing.
    watched.monitor->checkAgain();
    QCOMPARE(checksFor(orderId).size(), 1);
}

void OrderMonitorTest::checkAgainPollsAtOnceButNeverTwiceInFlight()
{
    const QString orderId = createOrder();
    setCheckAnswer(QJsonObject{{QStringLiteral("code"), 201}});
    delayChecks(1500);
    // A one-minute poll interval means any second check in this test can only come from
    // checkAgain.
    Watched watched(/*pollMs=*/60000);
    watched.monitor->start(orderId);
    QTRY_COMPARE_WITH_TIMEOUT(checksFor(orderId).size(), 1, 10000);
    // The first check is still in flight here, so this checkAgain sends nothing; the count is
    // still 1 after its answer arrives.
    watched.monitor->checkAgain();
    QTRY_COMPARE_WITH_TIMEOUT(watched.monitor->state(), OrderMonitor::WaitingForActivation, 10000);
    QCOMPARE(checksFor(orderId).size(), 1);

    // Between polls it asks at once instead of after the (here: one minute) interval.
    watched.monitor->checkAgain();
    QTRY_COMPARE_WITH_TIMEOUT(checksFor(orderId).size(), 2, 10000);
}

void OrderMonitorTest::rejectedTokenRequiresAuthentication()
{
    const QString orderId = createOrder();
    // Sets expire_tokens and a refresh_status of 500. Expected result: one authenticationRequired,
    // a stop that clears the order id, and no pollingFailed.
    QVERIFY(m_service.control({{QStringLiteral("expire_tokens"), true}, {QStringLiteral("refresh_status"), 500}}));
    Watched watched;
    watched.monitor->start(orderId);
    QVERIFY(watched.authentication.wait(10000));
    QCOMPARE(watched.authentication.size(), 1);
    QCOMPARE(statesOf(watched.states), (QList<State>{OrderMonitor::WaitingForPayment, OrderMonitor::Inactive}));
    QVERIFY(!watched.monitor->isActive());
    QVERIFY(watched.monitor->orderId().isEmpty());
    QCOMPARE(watched.failures.size(), 0);
}

void OrderMonitorTest::missingTokenOrOtherUserRequiresAuthentication_data()
{
    // dropToken clears the session token; otherwise the session is switched to a different user
    // id. pauseFirst uses a refusal to pause the monitor before that happens.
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
    const QString orderId = createOrder();
    setCheckAnswer(QJsonObject{{QStringLiteral("code"), pauseFirst ? 4044 : 201}});
    // The one-minute interval keeps the timer from sending a check; only checkAgain could send
    // one.
    Watched watched(/*pollMs=*/60000);
    watched.monitor->start(orderId);
    QTRY_COMPARE_WITH_TIMEOUT(watched.monitor->state(), pauseFirst ? OrderMonitor::Paused : OrderMonitor::WaitingForActivation,
                              10000);

    if (dropToken)
        setToken(QString());
    else
        applyUserInfo({{QStringLiteral("user_id"), userId() + 1}, {QStringLiteral("vip_level"), 1},
                       {QStringLiteral("name"), QStringLiteral("other")}});
    watched.monitor->checkAgain();
    // Compared at once with no wait: checkAgain emits authenticationRequired synchronously, stops
    // the monitor and sends no check, so the count stays at 1.
    QCOMPARE(watched.authentication.size(), 1);
    QCOMPARE(watched.monitor->state(), OrderMonitor::Inactive);
    QVERIFY(watched.monitor->orderId().isEmpty());
    QCOMPARE(checksFor(orderId).size(), 1);
}

void OrderMonitorTest::otherUserAtAnswerStopsSilently()
{
    const QString orderId = createOrder();
    delayChecks(1500);
    Watched watched(/*pollMs=*/60000);
    watched.monitor->start(orderId);
    QTRY_COMPARE_WITH_TIMEOUT(checksFor(orderId).size(), 1, 10000);
    // Switches user while the check is in flight. When its answer arrives, the monitor stops
    // without any authenticationRequired, failure or confirmation, unlike the checkAgain case.
    applyUserInfo({{QStringLiteral("user_id"), userId() + 1}, {QStringLiteral("vip_level"), 1},
                   {QStringLiteral("name"), QStringLiteral("other")}});
    QTRY_COMPARE_WITH_TIMEOUT(watched.monitor->state(), OrderMonitor::Inactive, 10000);
    QCOMPARE(statesOf(watched.states), (QList<State>{OrderMonitor::WaitingForPayment, OrderMonitor::Inactive}));
    QCOMPARE(watched.authentication.size(), 0);
    QCOMPARE(watched.failures.size(), 0);
    QCOMPARE(watched.confirmed.size(), 0);
}

void OrderMonitorTest::destructionStopsWithoutSignals()
{
    const QString orderId = createOrder();
    delayChecks(1500);
    Watched watched(/*pollMs=*/60000);
    watched.monitor->start(orderId);
    QTRY_COMPARE_WITH_TIMEOUT(checksFor(orderId).size(), 1, 10000);
    // This spy is created before reset so that it records the destruction.
    QSignalSpy destroyed(watched.monitor.get(), &QObject::destroyed);
    watched.monitor.reset();
    QCOMPARE(destroyed.size(), 1);
    // The single recorded state is the WaitingForPayment from start, so destroying the monitor
    // emits no stateChanged.
    QCOMPARE(watched.states.size(), 1);
    waitForEarlierChecks();
    QCoreApplication::processEvents();
    // The answer to the in-flight check arrives after destruction and must produce no signal at
    // all.
    QCOMPARE(watched.failures.size() + watched.confirmed.size() + watched.authentication.size(), 0);
}

// A QCoreApplication event loop without a GUI, which the monitor's timers and network requests
// need. The moc include is required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(OrderMonitorTest)
#include "tst_ordermonitor.moc"
