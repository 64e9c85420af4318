/*
 * Runs the client's HTTP layer end to end against the local demo service: discovery through the
 * entry document, account requests, login, a full purchase including the browser's payment step,
 * and the service's failure and catalogue switches. One DemoServiceProcess, started in
 * initTestCase, serves most tests, and init() resets the session before each one. Tests that talk
 * to it call discover() first, so relative requests go to the gateway named in the entry document.
 * Each request uses its own HttpUtils client whose single answer is awaited by waitForAnswer().
 * failureSwitchesAndNodeFile starts a second service with its own options and points the API base
 * URL at it directly.
 */
#include "service/httputils.h"

#include "demoserviceprocess.h"
#include "service/entrydocument.h"
#include "service/plancatalogue.h"
#include "service/session.h"
#include "service/settings.h"
#include "serviceanswer.h"
#include "support/testenvironment.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

namespace {

// A fresh client per call means any answer recorded belongs to this request; code -1 means none
// arrived, several did, or the client did not settle in time.
Answer post(const QString &path, const QJsonObject &body)
{
    HttpUtils client;
    client.postRelative(path, body);
    return waitForAnswer(client);
}

Answer get(const QString &path)
{
    HttpUtils client;
    client.getRelative(path);
    return waitForAnswer(client);
}

QJsonObject credentials(const QString &email, const QString &password)
{
    return {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
}

} // namespace

class DemoFlowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { resetSession(); }

    void discoversTheGatewayFromTheEntryDocument();
    void accountRequests();
    void loginToPaidMembership();
    void trialUserCannotSendFeedback();
    void rejectsWrongSignatureAndMissingEnvelope();
    void failureSwitchesAndNodeFile();
    void purchaseSwitches();

private:
    void discover();

    QTemporaryDir m_home;
    DemoServiceProcess m_service;
};

void DemoFlowTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QString error;
    // The arguments after the script are handed to the service as they are.
    QVERIFY2(m_service.start({QStringLiteral("--activation-delay"), QStringLiteral("1")}, &error), qPrintable(error));
}

void DemoFlowTest::discover()
{
    HttpUtils client;
    client.get(m_service.baseUrl() + QStringLiteral("/7kglwio6/v6.html"));
    const Answer page = waitForAnswer(client);
    // The page fetch is expected to answer with code 1, and the entry document text sits in the
    // message member.
    QCOMPARE(page.code, 1);
    const QJsonObject document = decodeEntryDocument(page.json.value(QStringLiteral("message")).toString());
    QVERIFY(document.contains(QStringLiteral("api_gateway")));
    // Applying the document sets the API base URL and website address that later relative requests
    // and the next test rely on.
    applyEntryDocument(document);
}

void DemoFlowTest::discoversTheGatewayFromTheEntryDocument()
{
    discover();
    QCOMPARE(apiBaseUrl(), m_service.apiBaseUrl());
    QCOMPARE(websiteProxy(), m_service.baseUrl() + QStringLiteral("/"));
    QCOMPARE(entryDocument().value(QStringLiteral("windows_client_ver")).toString(), QStringLiteral("6.2.1"));
    QVERIFY(clientDownloadUrl().startsWith(m_service.baseUrl()));
}

void DemoFlowTest::accountRequests()
{
    discover();
    // Twelve random hex characters from a UUID give an address the running service has not seen,
    // so the first registration succeeds and only the second hits the duplicate.
    const QString email = QStringLiteral("u%1@example.org").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
    QCOMPARE(post(QStringLiteral("app/register"), credentials(email, QStringLiteral("pw-1"))).code, 200);
    const Answer again = post(QStringLiteral("app/register"), credentials(email, QStringLiteral("pw-1")));
    // 4002 answers a duplicate registration, and the message must not be empty.
    QCOMPARE(again.code, 4002);
    QVERIFY(!again.json.value(QStringLiteral("message")).toString().isEmpty());

    // 4001 answers a wrong password for an existing address.
    QCOMPARE(post(QStringLiteral("app/login"), credentials(email, QStringLiteral("wrong"))).code, 4001);
    const Answer reset = post(QStringLiteral("app/pwresetRequest"), {{QStringLiteral("email"), email}});
    QCOMPARE(reset.code, 200);
    QVERIFY(!reset.json.value(QStringLiteral("message")).toString().isEmpty());
}

void DemoFlowTest::loginToPaidMembership()
{
    discover();
    const Answer login = post(QStringLiteral("app/login"), credentials(QStringLiteral("demo@example.com"), QStringLiteral("demo1234")));
    QCOMPARE(login.code, 200);
    // The login result is stored in the session, giving a token and vip level 1 for the demo
    // account before purchase.
    applyLoginResult(login.json);
    QVERIFY(sessionReady());
    QVERIFY(!token().isEmpty());
    QCOMPARE(vipLevel(), 1);

    // GET requests carry the user id as a query parameter.
    const QString userQuery = QStringLiteral("?user_id=") + QString::number(userId());
    const Answer info = get(QStringLiteral("app/getUserInfo") + userQuery);
    QCOMPARE(info.code, 200);
    applyLoginResult(info.json);
    QCOMPARE(userName(), QStringLiteral("demo"));

    const Answer news = get(QStringLiteral("app/announcement") + userQuery);
    QCOMPARE(news.code, 200);
    QVERIFY(!news.json.value(QStringLiteral("results")).toArray().isEmpty());
    QVERIFY(news.json.value(QStringLiteral("url")).isString());

    // With brallenserviceID 0 and no payment method, the request returns the catalogue, not an
    // order.
    const Answer catalogue = post(QStringLiteral("app/expressorder"),
                                  {{QStringLiteral("brallenserviceID"), 0}, {QStringLiteral("language"), QStringLiteral("zh")}});
    QCOMPARE(catalogue.code, 200);
    const QJsonArray plans = catalogue.json.value(QStringLiteral("plans")).toArray();
    const QJsonArray methods = catalogue.json.value(QStringLiteral("paymentMethods")).toArray();
    QVERIFY(!plans.isEmpty() && !methods.isEmpty());
    const QJsonObject plan = plans.first().toObject();

    const Answer refused = post(QStringLiteral("app/expressorder"),
                                {{QStringLiteral("brallenserviceID"), plan.value(QStringLiteral("brallenserviceID"))},
                                 {QStringLiteral("language"), QStringLiteral("zh")},
                                 {QStringLiteral("paymentMethod"), QStringLiteral("no-such-method")}});
    // An unknown payment method is refused with 4003 before any order exists.
    QCOMPARE(refused.code, 4003);

    const Answer order = post(QStringLiteral("app/expressorder"),
                              {{QStringLiteral("brallenserviceID"), plan.value(QStringLiteral("brallenserviceID"))},
                               {QStringLiteral("language"), QStringLiteral("zh")},
                               {QStringLiteral("paymentMethod"), methods.first().toObject().value(QStringLiteral("id"))}});
    QCOMPARE(order.code, 200);
    const QString orderId = order.json.value(QStringLiteral("orderID")).toString();
    const QString payUrl = order.json.value(QStringLiteral("payUrl")).toString();
    QVERIFY(!orderId.isEmpty());
    // The pay URL must lead to the service's own /pay page, which the browser steps below open.
    QVERIFY(payUrl.startsWith(m_service.baseUrl() + QStringLiteral("/pay")));

    const QJsonObject check{{QStringLiteral("order_id"), orderId}};
    // 202 before the payment page has been used.
    QCOMPARE(post(QStringLiteral("app/checkExpressOrderResult"), check).code, 202);

    // The browser: open the payment page, then press its button.
    int status = 0;
    // Removing the base URL leaves the path beginning with /pay that rawRequest appends again.
    const QString pagePath = payUrl.mid(m_service.baseUrl().size());
    QVERIFY(m_service.rawRequest("GET", pagePath, QByteArray(), QByteArray(), &status).contains("<form"));
    QCOMPARE(status, 200);
    // A form post without signature or envelope, as the page's button sends it.
    m_service.rawRequest("POST", QStringLiteral("/pay"), "order=" + orderId.toUtf8(),
                         "application/x-www-form-urlencoded", &status);
    QCOMPARE(status, 200);

    // Right after payment the order reports 201, then the loop polls up to 30 times at 200 ms,
    // about 6 s, for 200; any other code fails at once.
    QCOMPARE(post(QStringLiteral("app/checkExpressOrderResult"), check).code, 201);
    int code = 0;
    for (int attempt = 0; attempt < 30 && code != 200; ++attempt) {
        QTest::qWait(200);
        code = post(QStringLiteral("app/checkExpressOrderResult"), check).code;
        QVERIFY(code == 200 || code == 201);
    }
    QCOMPARE(code, 200);

    const Answer paid = get(QStringLiteral("app/getUserInfo") + userQuery);
    QCOMPARE(paid.code, 200);
    applyLoginResult(paid.json);
    QVERIFY(vipLevel() > 2);
    // The membership period is a yyyy-MM-dd date that must lie after today.
    QVERIFY(QDate::fromString(period(), QStringLiteral("yyyy-MM-dd")) > QDate::currentDate());

    const Answer other = post(QStringLiteral("app/checkExpressOrderResult"), {{QStringLiteral("order_id"), QStringLiteral("nope")}});
    // An unknown order id gives some code in the 4000 range.
    QVERIFY(other.code >= 4000 && other.code < 5000);
}

void DemoFlowTest::trialUserCannotSendFeedback()
{
    discover();
    // A free trial needs no credentials and yields user id 0 with a ready session.
    const Answer trial = post(QStringLiteral("app/freeTrial"), credentials(QString(), QString()));
    QCOMPARE(trial.code, 200);
    applyLoginResult(trial.json);
    QCOMPARE(userId(), 0);
    QVERIFY(sessionReady());
    const Answer feedback = post(QStringLiteral("app/feedback"), {{QStringLiteral("feedback"), QStringLiteral("0123456789")},
                                                                  {QStringLiteral("diagnoses"), QStringLiteral("{}")}});
    // A trial user's feedback is refused with a code above 4000.
    QVERIFY(feedback.code > 4000);
}

void DemoFlowTest::rejectsWrongSignatureAndMissingEnvelope()
{
    discover();
    // With a wrong signing secret in settings the service refuses the signed request with 4009.
    setSettingString(QStringLiteral("signSecret"), QStringLiteral("not-the-shared-secret"));
    const Answer unsigned_ = post(QStringLiteral("app/login"), credentials(QStringLiteral("demo@example.com"), QStringLiteral("demo1234")));
    // The secret is restored before the comparison, so a failed QCOMPARE cannot leave the wrong
    // secret in place for later tests.
    setSettingString(QStringLiteral("signSecret"), QString());
    QCOMPARE(unsigned_.code, 4009);

    int status = 0;
    // A request without envelope gets HTTP 200, but the body's code is 4009.
    const QByteArray answer = m_service.rawRequest("POST", QStringLiteral("/clients/app/login"),
                                                   R"({"email": "demo@example.com", "password": "demo1234"})",
                                                   "application/json", &status);
    QCOMPARE(status, 200);
    QCOMPARE(QJsonDocument::fromJson(answer).object().value(QStringLiteral("code")).toInt(), 4009);
}

void DemoFlowTest::failureSwitchesAndNodeFile()
{
    QTemporaryDir directory;
    const QString nodeFile = directory.filePath(QStringLiteral("nodes.json"));
    // A single node is written as the service's node file and later compared with what the login
    // stored.
    const QJsonArray nodeList{QJsonObject{{QStringLiteral("id"), 5}, {QStringLiteral("servernameCN"), QStringLiteral("n5")},
                                         {QStringLiteral("remoteAddr"), QStringLiteral("127.0.0.1")},
                                         {QStringLiteral("remotePort"), 40443}, {QStringLiteral("isValid"), 1}}};
    QFile file(nodeFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(nodeList).toJson());
    file.close();

    DemoServiceProcess service;
    QString error;
    // --fail-status 503 makes requests fail until a control switch clears it; the client reports
    // that as code 503 with message "HTTP 503".
    QVERIFY2(service.start({QStringLiteral("--nodes"), nodeFile, QStringLiteral("--fail-status"), QStringLiteral("503")}, &error),
             qPrintable(error));
    // This second service is never discovered, so its API base URL is set directly.
    setApiBaseUrl(service.apiBaseUrl());
    const Answer failed = post(QStringLiteral("app/login"), credentials(QStringLiteral("demo@example.com"), QStringLiteral("demo1234")));
    QCOMPARE(failed.code, 503);
    QCOMPARE(failed.json.value(QStringLiteral("message")).toString(), QStringLiteral("HTTP 503"));

    // fail_status 0 switches the failure off on the running service.
    QVERIFY(service.control({{QStringLiteral("fail_status"), 0}}));
    const Answer login = post(QStringLiteral("app/login"), credentials(QStringLiteral("demo@example.com"), QStringLiteral("demo1234")));
    QCOMPARE(login.code, 200);
    applyLoginResult(login.json);
    // The nodes stored from the login must equal the file's list exactly.
    QCOMPARE(nodes(), nodeList);
}

// The catalogue formats and payment-method cases the purchase window has to handle.
void DemoFlowTest::purchaseSwitches()
{
    discover();
    const Answer login = post(QStringLiteral("app/login"), credentials(QStringLiteral("demo@example.com"), QStringLiteral("demo1234")));
    QCOMPARE(login.code, 200);
    applyLoginResult(login.json);
    const auto loadCatalogue = [] {
        const Answer answer = post(QStringLiteral("app/expressorder"), PlanCatalogue::catalogueRequest());
        // A non-200 answer gives an empty catalogue, and the final step relies on that.
        return answer.code == 200 ? PlanCatalogue::fromAnswer(answer.json, QStringLiteral("fallback")) : PlanCatalogue();
    };

    const PlanCatalogue current = loadCatalogue();
    QCOMPARE(current.plans.size(), 3);
    QCOMPARE(current.paymentMethods.size(), 2);
    QCOMPARE(current.websiteUrl, m_service.baseUrl() + QStringLiteral("/"));
    // The initial selection in the current format is the 365-day plan.
    QCOMPARE(current.plans.at(current.initialPlanIndex()).durationDays, 365);

    // In the legacy format without payment methods, a single method with an empty id stands in and
    // the initial index is 1.
    QVERIFY(m_service.control({{QStringLiteral("catalogue_format"), QStringLiteral("legacy")},
                               {QStringLiteral("payment_methods"), QStringLiteral("absent")}}));
    const PlanCatalogue legacy = loadCatalogue();
    QCOMPARE(legacy.plans.size(), 3);
    QCOMPARE(legacy.plans.first().heading(), QStringLiteral("高级会员 · 1个月"));
    QCOMPARE(legacy.initialPlanIndex(), 1);
    QCOMPARE(legacy.paymentMethods.size(), 1);
    QVERIFY(legacy.paymentMethods.first().id.isEmpty());
    // An order with an empty method id still returns a pay URL.
    const Answer defaultMethod = post(QStringLiteral("app/expressorder"), PlanCatalogue::orderRequest(legacy.plans.first().id, QString()));
    QCOMPARE(defaultMethod.code, 200);
    QVERIFY(!defaultMethod.json.value(QStringLiteral("payUrl")).toString().isEmpty());

    // Null clears the payment_methods switch; only wallet is marked unavailable, so it gives 4003
    // while card succeeds.
    QVERIFY(m_service.control({{QStringLiteral("catalogue_format"), QStringLiteral("plans")},
                               {QStringLiteral("payment_methods"), QJsonValue::Null},
                               {QStringLiteral("unavailable_methods"), QJsonArray{QStringLiteral("wallet")}}}));
    const Answer unavailable = post(QStringLiteral("app/expressorder"), PlanCatalogue::orderRequest(2, QStringLiteral("wallet")));
    QCOMPARE(unavailable.code, 4003);
    QVERIFY(!unavailable.json.value(QStringLiteral("message")).toString().isEmpty());
    QCOMPARE(post(QStringLiteral("app/expressorder"), PlanCatalogue::orderRequest(2, QStringLiteral("card"))).code, 200);

    // A forced answer with an empty plans array must produce an empty catalogue.
    QVERIFY(m_service.control({{QStringLiteral("unavailable_methods"), QJsonArray()},
                               {QStringLiteral("catalogue_answer"), QJsonObject{{QStringLiteral("code"), 200}, {QStringLiteral("plans"), QJsonArray()}}}}));
    QVERIFY(loadCatalogue().plans.isEmpty());
    // Null clears the forced answer, so the shared service returns its normal catalogue again.
    QVERIFY(m_service.control({{QStringLiteral("catalogue_answer"), QJsonValue::Null}}));
}

QTEST_GUILESS_MAIN(DemoFlowTest)
#include "tst_demoflow.moc"
