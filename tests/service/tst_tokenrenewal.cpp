/*
 * Exercises the renewal of the session token in HttpUtils: a request that carries a token and is
 * refused with 4004 leads to one renewal with the refresh token, after which the request is
 * repeated with the new token, or all waiting requests end in a single tokenInvalid(). Most tests
 * run against one demo service process whose switches are set through control() and whose state()
 * lists every request it received. The rest use a CannedHttpServer that answers each path from a
 * queue and can hold or stall an answer. init() resets the switches and the session and signs in
 * again, so each test starts from a fresh token pair.
 */
#include "service/httputils.h"

#include "cannedhttpserver.h"
#include "demoserviceprocess.h"
#include "service/session.h"
#include "serviceanswer.h"
#include "support/testenvironment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

// The user id is appended at each call; the service records the request under
// "/clients/app/getUserInfo" with the query kept apart, as the check on "query" shows.
const QString kUserInfoPath = QStringLiteral("app/getUserInfo?user_id=");

// The requests the demo service recorded for one path.
QList<QJsonObject> recorded(const QJsonObject &state, const QString &path)
{
    // Scans the service's "requests" array in the order it was recorded, so last() is the newest
    // request for the path; a state without that array gives an empty list.
    QList<QJsonObject> matching;
    for (const QJsonValue &value : state.value(QStringLiteral("requests")).toArray()) {
        const QJsonObject request = value.toObject();
        if (request.value(QStringLiteral("path")).toString() == path)
            matching.append(request);
    }
    return matching;
}

} // namespace

class TokenRenewalTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void renewsOnceAndAnswersOnce();
    void failedRenewalReportsTokenInvalid();
    void secondTokenInvalidEndsTheRenewal();
    void repeatedPostIsSignedAfresh();
    void overlappingRequests_data();
    void overlappingRequests();
    void refusalArrivingAfterTheRenewal_data();
    void refusalArrivingAfterTheRenewal();

    void renewalRequestCarriesOnlyTheRefreshToken();
    void renewalWithoutNewTokenKeepsTheOldOne();
    void stalledRenewalEndsInTokenInvalid();

private:
    void signIn();
    // The service counts renewals over its whole life, so tests compare with a count taken before
    // they act, never with an absolute number.
    int refreshCount() { return m_service.state().value(QStringLiteral("refresh_count")).toInt(); }

    QTemporaryDir m_home;
    // Started once in initTestCase() and shared by every test, which is why recorded requests and
    // the renewal count keep growing from test to test.
    DemoServiceProcess m_service;
};

void TokenRenewalTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QString error;
    QVERIFY2(m_service.start({}, &error), qPrintable(error));
}

void TokenRenewalTest::init()
{
    // Clears a rejection, a failing renewal status or path delays left by an earlier test, so the
    // sign-in below gets plain answers.
    QVERIFY(m_service.control({{QStringLiteral("reject_tokens"), false},
                               {QStringLiteral("refresh_status"), 0},
                               {QStringLiteral("path_delays"), QJsonObject()}}));
    // Reset first, then sign in: the sign-in must fill the emptied session with a new token,
    // refresh token and user id.
    resetSession();
    signIn();
}

void TokenRenewalTest::signIn()
{
    // Tests that use a CannedHttpServer point the base URL at it, so each sign-in points it back
    // at the demo service.
    setApiBaseUrl(m_service.apiBaseUrl());
    HttpUtils client;
    client.postRelative(QStringLiteral("app/login"), {{QStringLiteral("email"), QStringLiteral("demo@example.com")},
                                                      {QStringLiteral("password"), QStringLiteral("demo1234")}});
    const Answer login = waitForAnswer(client);
    QCOMPARE(login.code, 200);
    applyLoginResult(login.json);
    QVERIFY(!token().isEmpty());
    QVERIFY(userId() > 0);
}

void TokenRenewalTest::renewsOnceAndAnswersOnce()
{
    const QString oldToken = token();
    const QString oldRefreshToken = refreshToken();
    const int renewalsBefore = refreshCount();
    // With the switch on, the getUserInfo below must be sent twice: first with the old token, then
    // with the renewed one, as the checks on the recorded calls show.
    QVERIFY(m_service.control({{QStringLiteral("expire_tokens"), true}}));

    HttpUtils client;
    AnswerRecorder recorder(client);
    client.getRelative(kUserInfoPath + QString::number(userId()));
    QVERIFY(recorder.waitUntilSettled());
    QCOMPARE(recorder.answers().size(), 1);
    QCOMPARE(recorder.answers().first().code, 200);
    QCOMPARE(recorder.tokenInvalidCount(), 0);
    // Exactly one answer, no tokenInvalid() and one more renewal: the renewal stays hidden from
    // the caller.
    QCOMPARE(refreshCount(), renewalsBefore + 1);
    QVERIFY(token() != oldToken && !token().isEmpty());
    QVERIFY(refreshToken() != oldRefreshToken && !refreshToken().isEmpty());

    const QList<QJsonObject> calls = recorded(m_service.state(), QStringLiteral("/clients/app/getUserInfo"));
    QVERIFY(calls.size() >= 2);
    // The second-newest call is the refused first try and the newest is the repeat, which keeps
    // the original query and carries the new token.
    QCOMPARE(calls.at(calls.size() - 2).value(QStringLiteral("authorization")).toString(), oldToken);
    QCOMPARE(calls.last().value(QStringLiteral("authorization")).toString(), token());
    QCOMPARE(calls.last().value(QStringLiteral("query")).toString(), QStringLiteral("user_id=%1").arg(userId()));

    // A new call starts afresh: it may renew again.
    QVERIFY(m_service.control({{QStringLiteral("expire_tokens"), true}}));
    // The same client is used again, so a finished renewal must not keep it from renewing a second
    // time.
    client.getRelative(kUserInfoPath + QString::number(userId()));
    QVERIFY(recorder.waitUntilSettled());
    QCOMPARE(recorder.answers().size(), 2);
    QCOMPARE(recorder.answers().last().code, 200);
    QCOMPARE(recorder.tokenInvalidCount(), 0);
    QCOMPARE(refreshCount(), renewalsBefore + 2);
}

void TokenRenewalTest::failedRenewalReportsTokenInvalid()
{
    const QString oldToken = token();
    const QString oldRefreshToken = refreshToken();
    // The renewal itself answers with status 500, so the refused request cannot be repeated.
    QVERIFY(m_service.control({{QStringLiteral("expire_tokens"), true}, {QStringLiteral("refresh_status"), 500}}));
    const int callsBefore = recorded(m_service.state(), QStringLiteral("/clients/app/announcement")).size();

    HttpUtils client;
    AnswerRecorder recorder(client);
    client.getRelative(QStringLiteral("app/announcement?user_id=") + QString::number(userId()));
    QVERIFY(recorder.waitUntilSettled());
    QCOMPARE(recorder.tokenInvalidCount(), 1);
    QCOMPARE(recorder.answers().size(), 0);
    // Sent only once: after a failed renewal the request is ended, not retried, and neither token
    // is replaced.
    QCOMPARE(recorded(m_service.state(), QStringLiteral("/clients/app/announcement")).size(), callsBefore + 1);
    QCOMPARE(token(), oldToken);
    QCOMPARE(refreshToken(), oldRefreshToken);
}

void TokenRenewalTest::secondTokenInvalidEndsTheRenewal()
{
    // Every token is refused, the renewed one too. The request goes out twice with one renewal
    // between, and the second refusal ends it with one tokenInvalid() instead of starting another
    // renewal.
    QVERIFY(m_service.control({{QStringLiteral("reject_tokens"), true}}));
    const int renewalsBefore = refreshCount();
    const int callsBefore = recorded(m_service.state(), QStringLiteral("/clients/app/getUserInfo")).size();

    HttpUtils client;
    AnswerRecorder recorder(client);
    client.getRelative(kUserInfoPath + QString::number(userId()));
    QVERIFY(recorder.waitUntilSettled());
    QCOMPARE(recorder.tokenInvalidCount(), 1);
    QCOMPARE(recorder.answers().size(), 0);
    QCOMPARE(refreshCount(), renewalsBefore + 1);
    QCOMPARE(recorded(m_service.state(), QStringLiteral("/clients/app/getUserInfo")).size(), callsBefore + 2);
}

void TokenRenewalTest::repeatedPostIsSignedAfresh()
{
    // The renewal takes over a second, so the repeat is signed in a later second.
    QVERIFY(m_service.control({{QStringLiteral("expire_tokens"), true},
                               {QStringLiteral("path_delays"), QJsonObject{{QStringLiteral("/clients/app/refreshToken"), 1100}}}}));
    const QJsonObject body{{QStringLiteral("feedback"), QStringLiteral("The demo works well enough.")},
                           {QStringLiteral("diagnoses"), QStringLiteral("{}")}};
    HttpUtils client;
    client.postRelative(QStringLiteral("app/feedback"), body);
    // A wait longer than the default, to leave room for the delayed renewal.
    QCOMPARE(waitForAnswer(client, 15000).code, 200);

    const QList<QJsonObject> calls = recorded(m_service.state(), QStringLiteral("/clients/app/feedback"));
    QVERIFY(calls.size() >= 2);
    const QJsonObject &first = calls.at(calls.size() - 2);
    const QJsonObject &repeat = calls.last();
    const QJsonObject firstBody = QJsonDocument::fromJson(first.value(QStringLiteral("body")).toString().toUtf8()).object();
    const QJsonObject repeatBody = QJsonDocument::fromJson(repeat.value(QStringLiteral("body")).toString().toUtf8()).object();
    QCOMPARE(repeatBody.value(QStringLiteral("feedback")), body.value(QStringLiteral("feedback")));
    QCOMPARE(repeatBody.value(QStringLiteral("diagnoses")), body.value(QStringLiteral("diagnoses")));
    // The repeat is rebuilt rather than resent: same fields, a later timestamp, a new sign and the
    // new token.
    QVERIFY(repeatBody.value(QStringLiteral("timestamp")).toDouble() > firstBody.value(QStringLiteral("timestamp")).toDouble());
    QVERIFY(repeat.value(QStringLiteral("sign")).toString() != first.value(QStringLiteral("sign")).toString());
    QVERIFY(repeat.value(QStringLiteral("authorization")).toString() != first.value(QStringLiteral("authorization")).toString());
}

// Requests in flight together on one client, every one first refused with 4004 when it
// needs a token. Each request ends in one answer, or all of them in tokenInvalid(); one
// renewal serves them all; none is sent more than twice.
void TokenRenewalTest::overlappingRequests_data()
{
    // Switches sent to the demo service before the requests start.
    QTest::addColumn<QJsonObject>("switches");
    // "GET path" or "POST path", relative to the API base; "%1" becomes the user id.
    QTest::addColumn<QStringList>("requests");
    // How often the service saw each request, in the order of `requests`.
    QTest::addColumn<QList<int>>("sends");
    // The answers' codes in any order; empty when the requests end in tokenInvalid().
    QTest::addColumn<QList<int>>("codes");
    // How many tokenInvalid() signals the requests end in together; 1 whenever they fail, whatever
    // their number.
    QTest::addColumn<int>("tokenInvalid");

    const QJsonObject expire{{QStringLiteral("expire_tokens"), true}};
    const QString userInfo = QStringLiteral("GET app/getUserInfo?user_id=%1");
    const QString announcement = QStringLiteral("GET app/announcement?user_id=%1");
    const QString feedback = QStringLiteral("POST app/feedback");

    QTest::newRow("two GETs share one renewal") << expire << QStringList{userInfo, announcement} << QList<int>{2, 2}
                                                << QList<int>{200, 200} << 0;
    QTest::newRow("GETs and a POST share one renewal") << expire << QStringList{userInfo, feedback, announcement}
                                                       << QList<int>{2, 2, 2} << QList<int>{200, 200, 200} << 0;
    // The password-reset request carries no token, so a refusal of it is not a reason to renew: it
    // is sent once, while getUserInfo is sent twice.
    QTest::newRow("a request without token is not repeated") << expire << QStringList{QStringLiteral("POST app/pwresetRequest"), userInfo}
                                                             << QList<int>{1, 2} << QList<int>{200, 200} << 0;
    // The renewal fails, so neither request is repeated and both end in a single tokenInvalid().
    QTest::newRow("failed renewal ends them all") << QJsonObject{{QStringLiteral("expire_tokens"), true}, {QStringLiteral("refresh_status"), 500}}
                                                  << QStringList{userInfo, announcement} << QList<int>{1, 1} << QList<int>{} << 1;
    // Both are repeated after the one renewal and refused again, then end in a single
    // tokenInvalid().
    QTest::newRow("refused again after the renewal") << QJsonObject{{QStringLiteral("reject_tokens"), true}}
                                                     << QStringList{userInfo, announcement} << QList<int>{2, 2} << QList<int>{} << 1;
}

void TokenRenewalTest::overlappingRequests()
{
    QFETCH(QJsonObject, switches);
    QFETCH(QStringList, requests);
    QFETCH(QList<int>, sends);
    QFETCH(QList<int>, codes);
    QFETCH(int, tokenInvalid);

    // For example, "GET app/getUserInfo?user_id=%1" gives "app/getUserInfo?user_id=%1", then
    // "app/getUserInfo", then "/clients/app/getUserInfo", the path the service records.
    const auto servicePath = [](const QString &request) {
        return QStringLiteral("/clients/") + request.section(QLatin1Char(' '), 1).section(QLatin1Char('?'), 0, 0);
    };
    // Taken before the switches apply; the sends are counted as differences from this snapshot
    // because requests from earlier tests stay in the record.
    const QJsonObject before = m_service.state();
    const int renewalsBefore = refreshCount();
    QVERIFY(m_service.control(switches));

    HttpUtils client;
    AnswerRecorder recorder(client);
    // All requests are started before any answer is awaited, so they are in flight together on one
    // client.
    for (const QString &request : qAsConst(requests)) {
        // Everything after the first space, with "%1" filled in by the signed-in user id.
        const QString path = request.section(QLatin1Char(' '), 1).arg(userId());
        if (request.startsWith(QLatin1String("GET ")))
            client.getRelative(path);
        else if (path == QLatin1String("app/pwresetRequest"))
            client.postRelative(path, {{QStringLiteral("email"), QStringLiteral("demo@example.com")}});
        else
            client.postRelative(path, {{QStringLiteral("feedback"), QStringLiteral("Two windows at once.")}});
    }
    QVERIFY(recorder.waitUntilSettled());

    QList<int> answered;
    for (const Answer &answer : recorder.answers())
        answered.append(answer.code);
    // Answers may arrive in any order; the expected codes in each row are already in ascending
    // order.
    std::sort(answered.begin(), answered.end());
    QCOMPARE(answered, codes);
    QCOMPARE(recorder.tokenInvalidCount(), tokenInvalid);
    // Exactly one renewal in every row, whether it succeeds or fails, however many requests were
    // refused.
    QCOMPARE(refreshCount(), renewalsBefore + 1);

    const QJsonObject after = m_service.state();
    for (int i = 0; i < requests.size(); ++i) {
        const QString path = servicePath(requests.at(i));
        // The rows never name the same path twice, so each difference belongs to one request.
        QCOMPARE(recorded(after, path).size() - recorded(before, path).size(), sends.at(i));
    }
}

// A request sent with the old token whose refusal comes only after the renewal ended is
// settled by that renewal: repeated with the new token, or ended with it, never a reason
// for a second renewal or a second tokenInvalid().
void TokenRenewalTest::refusalArrivingAfterTheRenewal_data()
{
    QTest::addColumn<QByteArray>("renewalAnswer");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<int>("tokenInvalid");
    QTest::addColumn<int>("lateSends");

    // A renewal answer in the shape the client reads: code 200 with a new token pair under
    // results.credential.
    QTest::newRow("renewal succeeded") << QByteArray(R"({"code": 200, "results": {"credential": {"token": "t-new", "refreshToken": "r-new"}}})")
                                       << QList<int>{200, 200} << 0 << 2;
    // A renewal answer without code 200 counts as a failed renewal: the early request ends in
    // tokenInvalid() and the late one is not sent again.
    QTest::newRow("renewal failed") << QByteArray(R"({"code": 4005})") << QList<int>{} << 1 << 1;
}

void TokenRenewalTest::refusalArrivingAfterTheRenewal()
{
    QFETCH(QByteArray, renewalAnswer);
    QFETCH(QList<int>, codes);
    QFETCH(int, tokenInvalid);
    QFETCH(int, lateSends);

    CannedHttpServer server;
    QVERIFY(server.start());
    // Relative paths now resolve under "/api/", such as "app/early" to "/api/app/early".
    setApiBaseUrl(server.url(QStringLiteral("/api/")));
    // A known old token, so the headers of the recorded requests can be compared with it.
    setToken(QStringLiteral("t-old"));
    const QString early = QStringLiteral("/api/app/early");
    const QString late = QStringLiteral("/api/app/late");
    // Each path answers from its queue in order: the early request is refused once, then accepted.
    server.enqueue(early, CannedAnswer::json(R"({"code": 4004})"));
    server.enqueue(early, CannedAnswer::json(R"({"code": 200})"));
    // The late request's refusal is held back until release(), so it can arrive after the renewal
    // has ended.
    server.enqueue(late, CannedAnswer::held(R"({"code": 4004})"));
    server.enqueue(late, CannedAnswer::json(R"({"code": 200})"));
    server.enqueue(QStringLiteral("/api/app/refreshToken"), CannedAnswer::json(renewalAnswer));

    HttpUtils client;
    AnswerRecorder recorder(client);
    client.getRelative(QStringLiteral("app/early"));
    client.getRelative(QStringLiteral("app/late"));
    // The early request has its outcome and the late one is still unanswered.
    QTRY_COMPARE(recorder.answers().size() + recorder.tokenInvalidCount(), 1);
    QTRY_COMPARE(server.heldCount(late), 1);
    // Lets the held 4004 reach the client only now, after the renewal.
    server.release(late);
    QVERIFY(recorder.waitUntilSettled());

    QList<int> answered;
    for (const Answer &answer : recorder.answers())
        answered.append(answer.code);
    QCOMPARE(answered, codes);
    QCOMPARE(recorder.tokenInvalidCount(), tokenInvalid);
    QCOMPARE(server.requestsFor(QStringLiteral("/api/app/refreshToken")).size(), 1);
    const QList<RecordedRequest> lateCalls = server.requestsFor(late);
    QCOMPARE(lateCalls.size(), lateSends);
    // The late request went out before the renewal with the old token; in the successful row its
    // repeat carries the renewed one.
    QCOMPARE(lateCalls.first().headers.value("authorization"), QByteArrayLiteral("t-old"));
    if (lateSends == 2)
        QCOMPARE(lateCalls.last().headers.value("authorization"), QByteArrayLiteral("t-new"));
}

void TokenRenewalTest::renewalRequestCarriesOnlyTheRefreshToken()
{
    CannedHttpServer server;
    QVERIFY(server.start());
    setApiBaseUrl(server.url(QStringLiteral("/api/")));
    server.enqueue(QStringLiteral("/api/app/refreshToken"),
                   CannedAnswer::json(R"({"code": 200, "results": {"credential": {"token": "t2", "refreshToken": "r2"}}})"));
    const QString oldRefreshToken = refreshToken();

    // Called with no earlier request: the pair is stored and nothing else happens.
    HttpUtils client;
    AnswerRecorder recorder(client);
    // Called with no request waiting: only the new pair is stored, and the recorder sees neither
    // an answer nor tokenInvalid().
    client.renewToken();
    QVERIFY(recorder.waitUntilSettled());
    QCOMPARE(token(), QStringLiteral("t2"));
    QCOMPARE(refreshToken(), QStringLiteral("r2"));
    QCOMPARE(recorder.answers().size(), 0);
    QCOMPARE(recorder.tokenInvalidCount(), 0);
    // The only request is the renewal itself, so the assertions below inspect it.
    QCOMPARE(server.requests().size(), 1);

    const RecordedRequest request = server.requests().first();
    QCOMPARE(request.method, QByteArrayLiteral("POST"));
    // The renewal sends no authorization header, but it is still signed.
    QVERIFY(!request.headers.contains("authorization"));
    QVERIFY(!request.headers.value("sign").isEmpty());
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // QJsonObject::keys() returns its keys sorted, so this checks the set of fields, not the order
    // in which they were sent.
    QCOMPARE(body.keys(), (QStringList{QStringLiteral("refreshToken"), QStringLiteral("user_id")}));
    // The refresh token from the sign-in in init(), and the user id as a JSON number.
    QCOMPARE(body.value(QStringLiteral("refreshToken")).toString(), oldRefreshToken);
    QCOMPARE(body.value(QStringLiteral("user_id")), QJsonValue(userId()));
}

void TokenRenewalTest::renewalWithoutNewTokenKeepsTheOldOne()
{
    CannedHttpServer server;
    QVERIFY(server.start());
    setApiBaseUrl(server.url(QStringLiteral("/api/")));
    setToken(QStringLiteral("t-old"));
    server.enqueue(QStringLiteral("/api/app/x"), CannedAnswer::json(R"({"code": 4004})"));
    server.enqueue(QStringLiteral("/api/app/refreshToken"),
                   CannedAnswer::json(R"({"code": 200, "results": {"credential": {"token": "", "refreshToken": "r3"}}})"));
    server.enqueue(QStringLiteral("/api/app/x"), CannedAnswer::json(R"({"code": 200, "ok": true})"));

    HttpUtils client;
    // A POST body that must come back unchanged in the repeat.
    client.postRelative(QStringLiteral("app/x"), {{QStringLiteral("k"), 1}});
    QCOMPARE(waitForAnswer(client).code, 200);
    QCOMPARE(token(), QStringLiteral("t-old"));
    QCOMPARE(refreshToken(), QStringLiteral("r3"));
    const QList<RecordedRequest> calls = server.requestsFor(QStringLiteral("/api/app/x"));
    QCOMPARE(calls.size(), 2);
    // The repeat goes out with the old token, since the renewal gave no new one.
    QCOMPARE(calls.last().headers.value("authorization"), QByteArrayLiteral("t-old"));
    QCOMPARE(QJsonDocument::fromJson(calls.last().body).object().value(QStringLiteral("k")).toInt(), 1);
}

void TokenRenewalTest::stalledRenewalEndsInTokenInvalid()
{
    CannedHttpServer server;
    QVERIFY(server.start());
    setApiBaseUrl(server.url(QStringLiteral("/api/")));
    const QString oldToken = token();
    server.enqueue(QStringLiteral("/api/app/x"), CannedAnswer::json(R"({"code": 4004})"));
    // The renewal is never answered.
    server.enqueue(QStringLiteral("/api/app/refreshToken"), CannedAnswer::stall());

    // The renewal has the same transfer time-out as every request.
    HttpUtils client;
    // A transfer time-out of 300 ms also limits the stalled renewal, which then counts as failed:
    // one tokenInvalid(), no repeat and the old token kept.
    client.setTransferTimeout(300);
    AnswerRecorder recorder(client);
    client.getRelative(QStringLiteral("app/x"));
    QVERIFY(recorder.waitUntilSettled());
    QCOMPARE(recorder.tokenInvalidCount(), 1);
    QCOMPARE(recorder.answers().size(), 0);
    QCOMPARE(server.requestsFor(QStringLiteral("/api/app/x")).size(), 1);
    QCOMPARE(token(), oldToken);
}

QTEST_GUILESS_MAIN(TokenRenewalTest)
#include "tst_tokenrenewal.moc"
