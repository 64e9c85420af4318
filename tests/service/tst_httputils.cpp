/*
 * Tests HttpUtils against CannedHttpServer, a local server that answers each path from a queue of
 * canned answers and records the requests it gets. Each test queues answers under its own path and
 * makes requests through a fresh HttpUtils client. It waits through waitForAnswer or an
 * AnswerRecorder, then checks the Answer's code and JSON, the recorded requests, the session's
 * tokens or the event log. The session is state shared between tests: init resets it, and tests
 * set the base URL, tokens and user info before making requests. The rows spell out the result
 * contract: how status, body and "code" become the answer's code, how oversized answers end, and
 * when credentials are kept or renewal starts.
 */
#include "service/httputils.h"

#include "cannedhttpserver.h"
#include "log/eventlog.h"
#include "service/apiformat.h"
#include "service/deviceidentity.h"
#include "service/entrydocument.h"
#include "service/session.h"
#include "serviceanswer.h"
#include "support/eventlogreader.h"
#include "support/testenvironment.h"

#include <QDateTime>
#include <QJsonArray>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

// Registers CannedAnswer as a metatype so it can serve as a data column.
Q_DECLARE_METATYPE(CannedAnswer)

class HttpUtilsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void resultContract_data();
    void resultContract();
    void refusedConnection();
    void transferTimeoutEndsAStalledRequest();
    void emptyBaseUrlRequestsTheBarePath();
    void overlappingRequestsAreAnsweredOnceEach();
    void requestsWithoutSessionNeverRenew_data();
    void requestsWithoutSessionNeverRenew();
    void answersOverTheLimitFailPromptly_data();
    void answersOverTheLimitFailPromptly();
    void entryDocumentFetch_data();
    void entryDocumentFetch();

    void postIsSignedAndCarriesTheEnvelope();
    void getCarriesNoAuthorizationWithoutToken();
    void httpsInAnyCaseGetsTlsSettings_data();
    void httpsInAnyCaseGetsTlsSettings();
    void successWithCredentialStoresTokens();
    void tokensArrivingAfterSignOutAreNotKept_data();
    void tokensArrivingAfterSignOutAreNotKept();
    void eventsLeaveOutQueryAndMissingCode();

private:
    QTemporaryDir m_home;
    QString m_logDirectory;
    CannedHttpServer m_server;
};

// One server and one event log serve the whole test case; the log lives in the temporary home, so
// the events test reads only what this run wrote.
void HttpUtilsTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    m_logDirectory = m_home.path() + QStringLiteral("/logs");
    QVERIFY(initEventLog(m_logDirectory));
    QVERIFY(m_server.start());
}

void HttpUtilsTest::init()
{
    // Runs before each test; the tests that expect no token or no base URL rely on this reset
    // after earlier tests set them.
    resetSession();
}

void HttpUtilsTest::resultContract_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("expectedCode");
    QTest::addColumn<QByteArray>("expectedJson");

    const int respond = int(CannedAnswer::Kind::Respond);
    // A 200 body that is not JSON gives code 1, with the text wrapped as the message beside a
    // "code" of 0.
    QTest::newRow("plain text") << respond << 200 << QByteArray("Service is fine") << 1
                                << QByteArray(R"({"code": 0, "message": "Service is fine"})");
    // A JSON object without "code" is passed through untouched, still with code 1.
    QTest::newRow("object without code") << respond << 200 << QByteArray(R"({"message": "page"})") << 1
                                         << QByteArray(R"({"message": "page"})");
    // An empty object is treated like plain text: its own text becomes the message.
    QTest::newRow("empty object") << respond << 200 << QByteArray("{}") << 1
                                  << QByteArray(R"({"code": 0, "message": "{}"})");
    // Only a JSON number holding a whole int is a code; any other "code" leaves an
    // answer the client cannot read, never a success.
    QTest::newRow("code as text") << respond << 200 << QByteArray(R"({"code": "4001", "message": "m"})") << 1
                                  << QByteArray(R"({"code": "4001", "message": "m"})");
    // A success written as text is not a success: the answer stays at code 1 and keeps the JSON as
    // it came.
    QTest::newRow("success as text") << respond << 200 << QByteArray(R"({"code": "200", "results": {}})") << 1
                                     << QByteArray(R"({"code": "200", "results": {}})");
    QTest::newRow("success with a fraction") << respond << 200 << QByteArray(R"({"code": 200.5})") << 1
                                             << QByteArray(R"({"code": 200.5})");
    QTest::newRow("code null") << respond << 200 << QByteArray(R"({"code": null, "message": "m"})") << 1
                               << QByteArray(R"({"code": null, "message": "m"})");
    // A whole number past the int range is no code either.
    QTest::newRow("code beyond int") << respond << 200 << QByteArray(R"({"code": 4294967496})") << 1
                                     << QByteArray(R"({"code": 4294967496})");
    QTest::newRow("code as an object") << respond << 200 << QByteArray(R"({"code": {"value": 200}})") << 1
                                       << QByteArray(R"({"code": {"value": 200}})");
    // A refused token written as text is no refusal the client can act on: no renewal.
    QTest::newRow("token refusal as text") << respond << 200 << QByteArray(R"({"code": "4004"})") << 1
                                           << QByteArray(R"({"code": "4004"})");
    // A whole number written with a decimal point counts, and the answer's JSON carries it back as
    // the integer 200.
    QTest::newRow("success written with a decimal point") << respond << 200 << QByteArray(R"({"code": 200.0})")
                                                          << 200 << QByteArray(R"({"code": 200})");
    QTest::newRow("service refusal") << respond << 200 << QByteArray(R"({"code": 4001, "message": "m"})") << 4001
                                     << QByteArray(R"({"code": 4001, "message": "m"})");
    QTest::newRow("success") << respond << 200 << QByteArray(R"({"code": 200, "results": [1]})") << 200
                             << QByteArray(R"({"code": 200, "results": [1]})");
    // A 204, a 404 and a 500 each come back with the status as code and a fixed message in place
    // of the body; the 500's own code of 200 is ignored.
    QTest::newRow("no content") << respond << 204 << QByteArray() << 204
                                << QByteArray(R"({"code": 204, "http_status": 204, "message": "HTTP 204"})");
    QTest::newRow("not found") << respond << 404 << QByteArray("nope") << 404
                               << QByteArray(R"({"code": 404, "http_status": 404, "message": "HTTP 404"})");
    QTest::newRow("server error with code") << respond << 500 << QByteArray(R"({"code": 200})") << 500
                                            << QByteArray(R"({"code": 500, "http_status": 500, "message": "HTTP 500"})");
    // The status line said 200 but the body never arrived in full: no usable answer.
    QTest::newRow("cut off") << int(CannedAnswer::Kind::CutOff) << 200 << QByteArray(R"({"code": 200)") << 0
                             << QByteArray(R"({"code": 0, "http_status": 200, "message": "无法连接主机"})");
}

void HttpUtilsTest::resultContract()
{
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, expectedCode);
    QFETCH(QByteArray, expectedJson);

    CannedAnswer canned = CannedAnswer::text(body, status);
    canned.kind = CannedAnswer::Kind(kind);
    // Each row queues its answer under a path built from its data tag, with spaces turned into
    // dashes, so rows never take each other's answers.
    const QString path = QStringLiteral("/contract/%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    m_server.enqueue(path, canned);

    HttpUtils client;
    QSignalSpy invalid(&client, &HttpUtils::tokenInvalid);
    client.get(m_server.url(path));
    const Answer answer = waitForAnswer(client);
    QCOMPARE(answer.code, expectedCode);
    const QJsonObject expected = QJsonDocument::fromJson(expectedJson).object();
    // Every expected key must hold the expected value; only HTTP failures may carry more keys, and
    // they must name the URL, the host and a numeric network error.
    for (auto it = expected.begin(); it != expected.end(); ++it)
        QCOMPARE(answer.json.value(it.key()), it.value());
    if (expected.contains(QStringLiteral("http_status"))) {
        QCOMPARE(answer.json.value(QStringLiteral("url")).toString(), m_server.url(path));
        QCOMPARE(answer.json.value(QStringLiteral("host")).toString(), QStringLiteral("127.0.0.1"));
        QVERIFY(answer.json.value(QStringLiteral("network_error")).isDouble());
    } else {
        QCOMPARE(answer.json.size(), expected.size());
    }
    // No row, not even a 4004 written as text, may signal an invalid token or send a renewal
    // request.
    QCOMPARE(invalid.size(), 0);
    QCOMPARE(m_server.requestsFor(QStringLiteral("/app/refreshToken")).size(), 0);
}

void HttpUtilsTest::refusedConnection()
{
    HttpUtils client;
    // Nothing listens on the free port, so the answer has code 0, HTTP status 0, Qt's
    // connection-refused error and a fixed message.
    client.get(QStringLiteral("http://127.0.0.1:%1/x").arg(freeLocalPort()));
    const Answer answer = waitForAnswer(client);
    QCOMPARE(answer.code, 0);
    QCOMPARE(answer.json.value(QStringLiteral("code")).toInt(), 0);
    QCOMPARE(answer.json.value(QStringLiteral("http_status")).toInt(), 0);
    QCOMPARE(answer.json.value(QStringLiteral("network_error")).toInt(), int(QNetworkReply::ConnectionRefusedError));
    QCOMPARE(answer.json.value(QStringLiteral("message")).toString(), QStringLiteral("连接被拒绝"));
}

// The default of 10000 ms is checked on the prepared request; a short time-out keeps the
// wait for a stalled service short.
void HttpUtilsTest::transferTimeoutEndsAStalledRequest()
{
    m_server.enqueue(QStringLiteral("/stall"), CannedAnswer::stall());
    HttpUtils client;
    QCOMPARE(client.transferTimeout(), 10000);
    client.setTransferTimeout(300);
    QCOMPARE(client.prepareRequest(m_server.url(QStringLiteral("/stall"))).transferTimeout(), 300);
    QElapsedTimer timer;
    timer.start();
    client.post(m_server.url(QStringLiteral("/stall")), QJsonObject());
    const Answer answer = waitForAnswer(client);
    // The reply's timer is a coarse one: it may end the request up to 5 % early.
    QVERIFY2(timer.elapsed() >= 280, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(answer.code, 0);
    // A time-out gives code 0 and a fixed message, the same shape as a request that got no answer.
    QCOMPARE(answer.json.value(QStringLiteral("message")).toString(), QStringLiteral("连接超时"));
}

void HttpUtilsTest::emptyBaseUrlRequestsTheBarePath()
{
    // With no base URL after the reset, the relative path is requested as it stands, fails with
    // code 0 and comes back in the answer's url field.
    HttpUtils client;
    client.getRelative(QStringLiteral("app/getUserInfo?user_id=3"));
    const Answer answer = waitForAnswer(client);
    QCOMPARE(answer.code, 0);
    QCOMPARE(answer.json.value(QStringLiteral("url")).toString(), QStringLiteral("app/getUserInfo?user_id=3"));
    QCOMPARE(answer.json.value(QStringLiteral("message")).toString(), QStringLiteral("无法连接主机"));
}

// Two requests in flight on one client: each is answered once, and the one-answer
// helper reports the second answer instead of returning at the first.
void HttpUtilsTest::overlappingRequestsAreAnsweredOnceEach()
{
    // One success and one refusal, so the recorder can tell the two codes apart.
    m_server.enqueue(QStringLiteral("/overlap/a"), CannedAnswer::json(R"({"code": 200, "which": "a"})"));
    m_server.enqueue(QStringLiteral("/overlap/b"), CannedAnswer::json(R"({"code": 4001, "which": "b"})"));
    HttpUtils client;
    AnswerRecorder recorder(client);
    client.get(m_server.url(QStringLiteral("/overlap/a")));
    client.post(m_server.url(QStringLiteral("/overlap/b")), QJsonObject());
    // Two answers arrive before the helper returns, and it reports -1 for that case; the recorder
    // still saw both.
    QCOMPARE(waitForAnswer(client).code, -1);

    QMap<QString, int> codes;
    for (const Answer &answer : recorder.answers())
        codes.insert(answer.json.value(QStringLiteral("which")).toString(), answer.code);
    QCOMPARE(recorder.answers().size(), 2);
    QCOMPARE(codes, (QMap<QString, int>{{QStringLiteral("a"), 200}, {QStringLiteral("b"), 4001}}));
    QCOMPARE(recorder.tokenInvalidCount(), 0);
}

// Sign-in, registration, trial, password reset and the entry document are made without
// a session: a token left from an earlier one is not sent, a 4004 is the service's refusal
// (delivered once, no renewal), and a credential in the answer is left to the caller.
void HttpUtilsTest::requestsWithoutSessionNeverRenew_data()
{
    QTest::addColumn<bool>("entryDocument");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("expectedCode");

    QTest::newRow("sign-in refused with 4004") << false << QByteArray(R"({"code": 4004, "message": "m"})") << 4004;
    QTest::newRow("entry document answered with 4004") << true << QByteArray(R"({"code": 4004})") << 4004;
    QTest::newRow("sign-in success stores no credential")
        << false << QByteArray(R"({"code": 200, "results": {"credential": {"token": "t-x", "refreshToken": "r-x"}}})")
        << 200;
}

void HttpUtilsTest::requestsWithoutSessionNeverRenew()
{
    QFETCH(bool, entryDocument);
    QFETCH(QByteArray, body);
    QFETCH(int, expectedCode);

    // Each row gets its own base path, so its login and renewal queues are not shared with other
    // rows.
    const QString base = QStringLiteral("/no-session-%1/").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    setApiBaseUrl(m_server.url(base));
    // Tokens from an earlier session are in place first, to show that they are neither sent nor
    // replaced.
    setToken(QStringLiteral("left-over-token"));
    setRefreshToken(QStringLiteral("left-over-refresh"));
    const QString path = base + QStringLiteral("app/login");
    m_server.enqueue(path, CannedAnswer::json(body));
    // Would a renewal start anyway, it succeeds: only the missing request shows the fault.
    m_server.enqueue(base + QStringLiteral("app/refreshToken"),
                     CannedAnswer::json(R"({"code": 200, "results": {"credential": {"token": "t2", "refreshToken": "r2"}}})"));

    HttpUtils client;
    AnswerRecorder recorder(client);
    // The entry document fetch goes to the same login path, so one queued answer serves either
    // kind of row.
    if (entryDocument)
        client.getEntryDocument(m_server.url(path));
    else
        client.postRelative(QStringLiteral("app/login"), {{QStringLiteral("email"), QStringLiteral("a@b.cd")}},
                            HttpUtils::SessionUse::WithoutSession);
    // Once the recorder has settled, a second answer from a retried request would show up in the
    // count.
    QVERIFY(recorder.waitUntilSettled());

    QCOMPARE(recorder.answers().size(), 1);
    QCOMPARE(recorder.answers().first().code, expectedCode);
    QCOMPARE(recorder.tokenInvalidCount(), 0);
    QCOMPARE(m_server.requestsFor(base + QStringLiteral("app/refreshToken")).size(), 0);
    const QList<RecordedRequest> sent = m_server.requestsFor(path);
    QCOMPARE(sent.size(), 1);
    // The leftover token must not appear as an authorization header on the one request sent.
    QVERIFY(!sent.first().headers.contains("authorization"));
    // Even the success row's credential leaves the stored tokens as they were.
    QCOMPARE(token(), QStringLiteral("left-over-token"));
    QCOMPARE(refreshToken(), QStringLiteral("left-over-refresh"));
}

// An answer over its limit is cut off as soon as that is known, from the announced
// length or from what arrived, and fails like a request without answer (code 0). Rows
// without a limit use the client's defaults.
void HttpUtilsTest::answersOverTheLimitFailPromptly_data()
{
    QTest::addColumn<CannedAnswer>("canned");
    QTest::addColumn<qint64>("limit"); // 0: the default
    QTest::addColumn<bool>("entryDocument");
    QTest::addColumn<int>("expectedCode");

    // One byte over a limit of 1000 fails with code 0, while exactly 1000 bytes are delivered as
    // plain text with code 1.
    QTest::newRow("one byte over a set limit") << CannedAnswer::text(QByteArray(1001, 'a')) << qint64(1000) << false << 0;
    QTest::newRow("exactly at a set limit") << CannedAnswer::text(QByteArray(1000, 'a')) << qint64(1000) << false << 1;
    // No length is announced here, so only the bytes that arrive can trip the default limit.
    QTest::newRow("endless page without Content-Length") << CannedAnswer::endless() << qint64(0) << false << 0;
    // The announced length alone is over the default, so the request must end without the rest of
    // the body, which never comes.
    QTest::newRow("50 MB announced, the rest withheld")
        << CannedAnswer::announce(50 * 1024 * 1024, "{\"code\": 200, \"results\": [") << qint64(0) << false << 0;
    // The prefix {"code": 200, "x": " is 20 bytes and the closing "} is two, so 20 + (limit − 21)
    // + 2 comes to the default limit plus one.
    QTest::newRow("2 MB of JSON, one byte over the default")
        << CannedAnswer::json(QByteArray("{\"code\": 200, \"x\": \"") + QByteArray(HttpUtils::kDefaultAnswerLimitBytes - 21, 'a')
                              + QByteArray("\"}"))
        << qint64(0) << false << 0;
    // The entry document has a limit of its own, and one byte over it fails the fetch.
    QTest::newRow("entry document over its own limit")
        << CannedAnswer::text(QByteArray(HttpUtils::kEntryDocumentLimitBytes + 1, 'A')) << qint64(0) << true << 0;
}

void HttpUtilsTest::answersOverTheLimitFailPromptly()
{
    QFETCH(CannedAnswer, canned);
    QFETCH(qint64, limit);
    QFETCH(bool, entryDocument);
    QFETCH(int, expectedCode);

    const QString path = QStringLiteral("/limit/%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    m_server.enqueue(path, canned);
    HttpUtils client;
    // Longer than any test waits: a request that only ends by timing out fails the row.
    client.setTransferTimeout(60000);
    if (limit > 0)
        client.setAnswerLimit(limit);
    if (entryDocument)
        client.getEntryDocument(m_server.url(path));
    else
        client.get(m_server.url(path));
    const Answer answer = waitForAnswer(client, 30000);

    QCOMPARE(answer.code, expectedCode);
    // Delivered rows end here; the others must carry the fixed too-large message, the 200 status
    // that did arrive and the canceled-operation error of an aborted reply.
    if (expectedCode != 0)
        return;
    QCOMPARE(answer.json.value(QStringLiteral("message")).toString(), QStringLiteral("服务器返回的信息过大"));
    QCOMPARE(answer.json.value(QStringLiteral("http_status")).toInt(), 200);
    QCOMPARE(answer.json.value(QStringLiteral("network_error")).toInt(), int(QNetworkReply::OperationCanceledError));
    if (canned.kind == CannedAnswer::Kind::Endless) {
        // The client stopped reading: what the server got rid of is bounded by the
        // socket buffers, nowhere near the endless answer's cap.
        QTRY_VERIFY(m_server.endlessBytesWritten() > 0);
        QVERIFY2(m_server.endlessBytesWritten() < 32 * 1024 * 1024, qPrintable(QString::number(m_server.endlessBytesWritten())));
    }
}

// The entry document is delivered (code 1, the page text in "message") only when it is
// one; any other HTTP 200 answer is a failed fetch that discovery moves past.
void HttpUtilsTest::entryDocumentFetch_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("expectedCode");

    const QByteArray document =
        encodeEntryDocument({{QStringLiteral("api_gateway"), QJsonArray{QStringLiteral("https://api.example/")}}}).toLatin1();
    // Code 1 hands the page text over in "message" for the caller to decode.
    QTest::newRow("scrambled document") << document << 1;
    // A document wrapped in a JSON object's message field is also accepted.
    QTest::newRow("document in a JSON message") << QByteArray(R"({"message": ")" + document + R"("})") << 1;
    // An empty gateway list still counts as a document, since the api_gateway key is present.
    QTest::newRow("document with an empty gateway list")
        << encodeEntryDocument({{QStringLiteral("api_gateway"), QJsonArray()}}).toLatin1() << 1;
    QTest::newRow("captive portal page")
        << QByteArray("<!doctype html><html><head><title>Wi-Fi</title></head><body>Please sign in</body></html>")
        << int(HttpUtils::kNotAnEntryDocument);
    QTest::newRow("parked domain, plain text") << QByteArray("This domain is for sale.") << int(HttpUtils::kNotAnEntryDocument);
    // A body that decodes to a document but lacks api_gateway is not an entry document.
    QTest::newRow("document without api_gateway")
        << encodeEntryDocument({{QStringLiteral("hello"), QStringLiteral("world")}}).toLatin1()
        << int(HttpUtils::kNotAnEntryDocument);
    QTest::newRow("empty body") << QByteArray() << int(HttpUtils::kNotAnEntryDocument);
    // A JSON answer with a code takes the ordinary path and reports that code.
    QTest::newRow("JSON with a code") << QByteArray(R"({"code": 200})") << 200;
}

void HttpUtilsTest::entryDocumentFetch()
{
    QFETCH(QByteArray, body);
    QFETCH(int, expectedCode);
    const QString path = QStringLiteral("/entry/%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    m_server.enqueue(path, CannedAnswer::text(body));
    HttpUtils client;
    client.getEntryDocument(m_server.url(path));
    const Answer answer = waitForAnswer(client);
    QCOMPARE(answer.code, expectedCode);
    if (expectedCode == 1) {
        const QJsonObject decoded = decodeEntryDocument(answer.json.value(QStringLiteral("message")).toString());
        QVERIFY(decoded.contains(QStringLiteral("api_gateway")));
    } else if (expectedCode == HttpUtils::kNotAnEntryDocument) {
        // A fixed text, never the page itself.
        const QString message = answer.json.value(QStringLiteral("message")).toString();
        QVERIFY(!message.isEmpty());
        // The page text must not leak into the message; an empty body has nothing that could leak.
        QVERIFY(body.isEmpty() || !message.contains(QString::fromUtf8(body)));
        QCOMPARE(answer.json.value(QStringLiteral("http_status")).toInt(), 200);
        QCOMPARE(answer.json.value(QStringLiteral("url")).toString(), m_server.url(path));
    }
}

void HttpUtilsTest::postIsSignedAndCarriesTheEnvelope()
{
    // The base is the server's bare address, and the request is expected at /clients/app/login.
    setApiBaseUrl(m_server.url(QString()));
    setToken(QStringLiteral("Bearer-less token"));
    // The user info supplies the user_id that the envelope adds to the body.
    applyUserInfo({{QStringLiteral("user_id"), 77}, {QStringLiteral("vip_level"), 3}, {QStringLiteral("name"), QStringLiteral("n")}});
    m_server.enqueue(QStringLiteral("/clients/app/login"), CannedAnswer::json(R"({"code": 200})"));

    const QJsonObject body{{QStringLiteral("email"), QStringLiteral("a@b.cd")},
                           {QStringLiteral("password"), QStringLiteral("pw-3e8a1f")},
                           {QStringLiteral("user_id"), QStringLiteral("caller value")}};
    HttpUtils client;
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    client.postRelative(QStringLiteral("app/login"), body);
    QCOMPARE(waitForAnswer(client).code, 200);
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    const QList<RecordedRequest> requests = m_server.requestsFor(QStringLiteral("/clients/app/login"));
    QCOMPARE(requests.size(), 1);
    const RecordedRequest &request = requests.first();
    QCOMPARE(request.method, QByteArrayLiteral("POST"));
    QCOMPARE(request.headers.value("authorization"), QByteArrayLiteral("Bearer-less token"));
    QCOMPARE(request.headers.value("content-type"), QByteArrayLiteral("application/json"));
    QVERIFY(request.headers.value("user-agent").startsWith("Mozilla/5.0 (Windows NT 10.0; WOW64)"));
    // The signature depends on the second, so each second from before to after gives a valid
    // value, and a clock tick mid-request cannot fail the check.
    QList<QByteArray> validSigns;
    for (qint64 t = before; t <= after; ++t)
        validSigns.append(requestSignature(t));
    QVERIFY(validSigns.contains(request.headers.value("sign")));

    // The body goes out as compact JSON, with no line breaks.
    QVERIFY(!request.body.contains('\n'));
    const QJsonObject sent = QJsonDocument::fromJson(request.body).object();
    QCOMPARE(sent.value(QStringLiteral("email")).toString(), QStringLiteral("a@b.cd"));
    QCOMPARE(sent.value(QStringLiteral("appkey")).toString(), QStringLiteral("507946"));
    QCOMPARE(sent.value(QStringLiteral("appVersion")).toString(), QStringLiteral("6.2.1"));
    // The caller's user_id is replaced by the one from the user info.
    QCOMPARE(sent.value(QStringLiteral("user_id")), QJsonValue(77)); // the envelope wins
    const qint64 timestamp = sent.value(QStringLiteral("timestamp")).toVariant().toLongLong();
    // The timestamp is a JSON number, not text, and lies within the time the request took.
    QVERIFY(sent.value(QStringLiteral("timestamp")).isDouble());
    QVERIFY(timestamp >= before && timestamp <= after);
    const OperatingSystemFacts os = currentOperatingSystem();
    QCOMPARE(sent.value(QStringLiteral("deviceType")).toString(), os.name);
    QCOMPARE(sent.value(QStringLiteral("osName")).toString(), QStringLiteral("%1 %2").arg(os.name).arg(os.major));
    QCOMPARE(sent.value(QStringLiteral("osVersion")).toString(),
             QStringLiteral("%1.%2.%3").arg(os.major).arg(os.micro).arg(os.minor));
    // Any non-empty host name is accepted, since it depends on the machine.
    QVERIFY(!sent.value(QStringLiteral("localHostName")).toString().isEmpty());
    // deviceID is the same hashed identity the device-identity tests check.
    QCOMPARE(sent.value(QStringLiteral("deviceID")).toString(), deviceIdentity());

    // The body's password became a secret before the request left.
    QVERIFY(!redactText(QStringLiteral("pw-3e8a1f")).contains(QStringLiteral("pw-3e8a1f")));
}

void HttpUtilsTest::getCarriesNoAuthorizationWithoutToken()
{
    m_server.enqueue(QStringLiteral("/plain-get"), CannedAnswer::json(R"({"code": 200})"));
    HttpUtils client;
    client.get(m_server.url(QStringLiteral("/plain-get")));
    QCOMPARE(waitForAnswer(client).code, 200);
    const RecordedRequest request = m_server.requestsFor(QStringLiteral("/plain-get")).value(0);
    QCOMPARE(request.method, QByteArrayLiteral("GET"));
    // After the reset there is no token, so no authorization header is sent, though the content
    // type and the signature still are.
    QVERIFY(!request.headers.contains("authorization"));
    QCOMPARE(request.headers.value("content-type"), QByteArrayLiteral("application/json"));
    QVERIFY(!request.headers.value("sign").isEmpty());
}

void HttpUtilsTest::httpsInAnyCaseGetsTlsSettings_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("tls");
    QTest::newRow("lower case") << "https://api.example/" << true;
    // The scheme is compared without regard to case; only https gets the TLS settings.
    QTest::newRow("capitals") << "HTTPS://API.EXAMPLE/" << true;
    QTest::newRow("mixed") << "HttpS://api.example/" << true;
    QTest::newRow("plain http") << "http://api.example/" << false;
}

void HttpUtilsTest::httpsInAnyCaseGetsTlsSettings()
{
    QFETCH(QString, url);
    QFETCH(bool, tls);
    HttpUtils client;
    const QNetworkRequest &request = client.prepareRequest(url);
    const QSslConfiguration configuration = request.sslConfiguration();
    // Only https gets TLS 1.2 or later with peer verification; for plain http the protocol must be
    // something else.
    QCOMPARE(configuration.protocol() == QSsl::TlsV1_2OrLater, tls);
    if (tls)
        QCOMPARE(configuration.peerVerifyMode(), QSslSocket::VerifyPeer);
    QCOMPARE(request.transferTimeout(), 10000);
    // NoLessSafeRedirectPolicy lets a redirect go from http to https but never from https down to
    // http.
    QCOMPARE(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
             int(QNetworkRequest::NoLessSafeRedirectPolicy));
}

void HttpUtilsTest::successWithCredentialStoresTokens()
{
    setToken(QStringLiteral("old"));
    // Two answers queue on one path and are served in order: first a success with a credential,
    // then a refusal that also carries one.
    m_server.enqueue(QStringLiteral("/credential"),
                     CannedAnswer::json(R"({"code": 200, "results": {"credential": {"token": "t-new", "refreshToken": "r-new"}}})"));
    m_server.enqueue(QStringLiteral("/credential"),
                     CannedAnswer::json(R"({"code": 4001, "results": {"credential": {"token": "refused"}}})"));
    HttpUtils client;
    client.get(m_server.url(QStringLiteral("/credential")));
    QCOMPARE(waitForAnswer(client).code, 200);
    // A success stores both tokens from results.credential.
    QCOMPARE(token(), QStringLiteral("t-new"));
    QCOMPARE(refreshToken(), QStringLiteral("r-new"));

    client.get(m_server.url(QStringLiteral("/credential")));
    QCOMPARE(waitForAnswer(client).code, 4001);
    // The refusal's credential is ignored, so the token stays the one from the success.
    QCOMPARE(token(), QStringLiteral("t-new"));
}

void HttpUtilsTest::eventsLeaveOutQueryAndMissingCode()
{
    // A "code" written as text is no code the client can use, so the answer reports 1, but the log
    // still records it as business_code.
    m_server.enqueue(QStringLiteral("/events/coded"), CannedAnswer::json(R"({"code": "x-7"})"));
    m_server.enqueue(QStringLiteral("/events/plain"), CannedAnswer::text("hello"));
    HttpUtils client;
    // The query, with its user_id and secret, must not reach the logged path.
    client.get(m_server.url(QStringLiteral("/events/coded?user_id=5&secret=1")));
    QCOMPARE(waitForAnswer(client).code, 1);
    client.post(m_server.url(QStringLiteral("/events/plain")), QJsonObject());
    QCOMPARE(waitForAnswer(client).code, 1);

    // Events are read back from the log files under the temporary home.
    QList<QJsonObject> started = eventsNamed(readEvents(m_logDirectory), QStringLiteral("http_request_started"));
    QList<QJsonObject> finished = eventsNamed(readEvents(m_logDirectory), QStringLiteral("http_request_finished"));
    QVERIFY(started.size() >= 2 && finished.size() >= 2);
    // The shared log also holds events from earlier tests, so only the last two of each kind, from
    // the two requests here, are checked.
    started = started.mid(started.size() - 2);
    finished = finished.mid(finished.size() - 2);

    QCOMPARE(started[0].value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
    QCOMPARE(started[0].value(QStringLiteral("host")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(started[0].value(QStringLiteral("path")).toString(), QStringLiteral("/events/coded"));
    QCOMPARE(started[1].value(QStringLiteral("method")).toString(), QStringLiteral("POST"));

    QCOMPARE(finished[0].value(QStringLiteral("path")).toString(), QStringLiteral("/events/coded"));
    QCOMPARE(finished[0].value(QStringLiteral("http_status")).toInt(), 200);
    QCOMPARE(finished[0].value(QStringLiteral("network_error")).toInt(), 0);
    QCOMPARE(finished[0].value(QStringLiteral("business_code")).toString(), QStringLiteral("x-7"));
    QVERIFY(finished[0].value(QStringLiteral("elapsed_ms")).isDouble());
    // An answer with no "code" at all logs no business_code.
    QVERIFY(!finished[1].contains(QStringLiteral("business_code")));
}

// The macro needs only the class declaration, so the test functions defined after it still run.
QTEST_GUILESS_MAIN(HttpUtilsTest)
// An answer or a renewal still out when its account signs out must not hand that account's
// tokens to the next one, nor repeat the old account's requests with them.
void HttpUtilsTest::tokensArrivingAfterSignOutAreNotKept_data()
{
    QTest::addColumn<bool>("throughRenewal");
    QTest::newRow("credential in an answer") << false;
    QTest::newRow("renewal") << true;
}

void HttpUtilsTest::tokensArrivingAfterSignOutAreNotKept()
{
    QFETCH(bool, throughRenewal);
    // A server of its own, so the held answer cannot hold up other tests or be taken by them.
    CannedHttpServer server;
    QVERIFY(server.start());
    setApiBaseUrl(server.url(QStringLiteral("/clients/")));
    setToken(QStringLiteral("tok-a"));
    setRefreshToken(QStringLiteral("ref-a"));
    const QByteArray renewedA = R"({"code": 200, "results": {"credential": {"token": "tok-a2", "refreshToken": "ref-a2"}}})";
    // The held answer carries account A's renewed credential, either as getUserInfo's own answer
    // or as the answer to the renewal that a 4004 starts.
    const QString heldPath = throughRenewal ? QStringLiteral("/clients/app/refreshToken")
                                            : QStringLiteral("/clients/app/getUserInfo");
    if (throughRenewal)
        server.enqueue(QStringLiteral("/clients/app/getUserInfo"), CannedAnswer::json(R"({"code": 4004})"));
    server.enqueue(heldPath, CannedAnswer::held(renewedA));

    HttpUtils client;
    AnswerRecorder recorder(client);
    client.getRelative(QStringLiteral("app/getUserInfo?user_id=1"));
    // Waits until the held request has reached the server, so the sign-out below happens while
    // that request is in flight.
    QTRY_VERIFY(std::any_of(server.requests().cbegin(), server.requests().cend(), [&](const RecordedRequest &r) {
        return r.target.startsWith(heldPath.toUtf8());
    }));

    // Account A signs out and B signs in before A's answer arrives.
    clearAccount();
    setToken(QStringLiteral("tok-b"));
    setRefreshToken(QStringLiteral("ref-b"));
    // Releasing the held path lets A's credential arrive only now, after B's tokens are in place.
    server.release(heldPath);
    QVERIFY(recorder.waitUntilSettled());

    // B's tokens must survive A's late credential.
    QCOMPARE(token(), QStringLiteral("tok-b"));
    QCOMPARE(refreshToken(), QStringLiteral("ref-b"));
    // No request went out again with any token after the sign-out.
    for (const RecordedRequest &request : server.requests())
        QVERIFY(request.headers.value("authorization") != "tok-b");
    QCOMPARE(recorder.tokenInvalidCount(), 0);
}

#include "tst_httputils.moc"
