#include "service/httputils.h"

#include "cannedhttpserver.h"
#include "demoserviceprocess.h"
#include "service/session.h"
#include "support/testenvironment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kUserInfoPath = QStringLiteral("app/getUserInfo?user_id=");

// The requests the demo service recorded for one path.
QList<QJsonObject> recorded(const QJsonObject &state, const QString &path)
{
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

    void renewalRequestCarriesOnlyTheRefreshToken();
    void renewalWithoutNewTokenKeepsTheOldOne();

private:
    void signIn();
    int refreshCount() { return m_service.state().value(QStringLiteral("refresh_count")).toInt(); }

    QTemporaryDir m_home;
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
    QVERIFY(m_service.control({{QStringLiteral("reject_tokens"), false},
                               {QStringLiteral("refresh_status"), 0},
                               {QStringLiteral("path_delays"), QJsonObject()}}));
    resetSession();
    signIn();
}

void TokenRenewalTest::signIn()
{
    setApiBaseUrl(m_service.apiBaseUrl());
    HttpUtils client;
    QSignalSpy answers(&client, &HttpUtils::sendJsonRespons);
    client.postRelative(QStringLiteral("app/login"), {{QStringLiteral("email"), QStringLiteral("demo@example.com")},
                                                      {QStringLiteral("password"), QStringLiteral("demo1234")}});
    QVERIFY(answers.wait(10000));
    QCOMPARE(answers.first().at(1).toInt(), 200);
    applyLoginResult(answers.first().at(0).toJsonObject());
    QVERIFY(!token().isEmpty());
    QVERIFY(userId() > 0);
}

void TokenRenewalTest::renewsOnceAndAnswersOnce()
{
    const QString oldToken = token();
    const QString oldRefreshToken = refreshToken();
    const int renewalsBefore = refreshCount();
    QVERIFY(m_service.control({{QStringLiteral("expire_tokens"), true}}));

    HttpUtils client;
    QSignalSpy answers(&client, &HttpUtils::sendJsonRespons);
    QSignalSpy invalid(&client, &HttpUtils::tokenInvalid);
    client.getRelative(kUserInfoPath + QString::number(userId()));
    QVERIFY(answers.wait(10000));
    QTest::qWait(300); // room for a second answer that must not come
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers.first().at(1).toInt(), 200);
    QCOMPARE(invalid.size(), 0);
    QCOMPARE(refreshCount(), renewalsBefore + 1);
    QVERIFY(token() != oldToken && !token().isEmpty());
    QVERIFY(refreshToken() != oldRefreshToken && !refreshToken().isEmpty());

    const QList<QJsonObject> calls = recorded(m_service.state(), QStringLiteral("/clients/app/getUserInfo"));
    QVERIFY(calls.size() >= 2);
    QCOMPARE(calls.at(calls.size() - 2).value(QStringLiteral("authorization")).toString(), oldToken);
    QCOMPARE(calls.last().value(QStringLiteral("authorization")).toString(), token());
    QCOMPARE(calls.last().value(QStringLiteral("query")).toString(), QStringLiteral("user_id=%1").arg(userId()));

    // A new call starts afresh: it may renew again.
    QVERIFY(m_service.control({{QStringLiteral("expire_tokens"), true}}));
    client.getRelative(kUserInfoPath + QString::number(userId()));
    QVERIFY(answers.wait(10000));
    QCOMPARE(answers.last().at(1).toInt(), 200);
    QCOMPARE(invalid.size(), 0);
    QCOMPARE(refreshCount(), renewalsBefore + 2);
}

void TokenRenewalTest::failedRenewalReportsTokenInvalid()
{
    const QString oldToken = token();
    const QString oldRefreshToken = refreshToken();
    QVERIFY(m_service.control({{QStringLiteral("expire_tokens"), true}, {QStringLiteral("refresh_status"), 500}}));
    const int callsBefore = recorded(m_service.state(), QStringLiteral("/clients/app/announcement")).size();

    HttpUtils client;
    QSignalSpy answers(&client, &HttpUtils::sendJsonRespons);
    QSignalSpy invalid(&client, &HttpUtils::tokenInvalid);
    client.getRelative(QStringLiteral("app/announcement?user_id=") + QString::number(userId()));
    QVERIFY(invalid.wait(10000));
    QTest::qWait(300);
    QCOMPARE(invalid.size(), 1);
    QCOMPARE(answers.size(), 0);
    QCOMPARE(recorded(m_service.state(), QStringLiteral("/clients/app/announcement")).size(), callsBefore + 1);
    QCOMPARE(token(), oldToken);
    QCOMPARE(refreshToken(), oldRefreshToken);
}

void TokenRenewalTest::secondTokenInvalidEndsTheRenewal()
{
    QVERIFY(m_service.control({{QStringLiteral("reject_tokens"), true}}));
    const int renewalsBefore = refreshCount();
    const int callsBefore = recorded(m_service.state(), QStringLiteral("/clients/app/getUserInfo")).size();

    HttpUtils client;
    QSignalSpy answers(&client, &HttpUtils::sendJsonRespons);
    QSignalSpy invalid(&client, &HttpUtils::tokenInvalid);
    client.getRelative(kUserInfoPath + QString::number(userId()));
    QVERIFY(invalid.wait(10000));
    QTest::qWait(300);
    QCOMPARE(invalid.size(), 1);
    QCOMPARE(answers.size(), 0);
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
    QSignalSpy answers(&client, &HttpUtils::sendJsonRespons);
    client.postRelative(QStringLiteral("app/feedback"), body);
    QVERIFY(answers.wait(15000));
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers.first().at(1).toInt(), 200);

    const QList<QJsonObject> calls = recorded(m_service.state(), QStringLiteral("/clients/app/feedback"));
    QVERIFY(calls.size() >= 2);
    const QJsonObject &first = calls.at(calls.size() - 2);
    const QJsonObject &repeat = calls.last();
    const QJsonObject firstBody = QJsonDocument::fromJson(first.value(QStringLiteral("body")).toString().toUtf8()).object();
    const QJsonObject repeatBody = QJsonDocument::fromJson(repeat.value(QStringLiteral("body")).toString().toUtf8()).object();
    QCOMPARE(repeatBody.value(QStringLiteral("feedback")), body.value(QStringLiteral("feedback")));
    QCOMPARE(repeatBody.value(QStringLiteral("diagnoses")), body.value(QStringLiteral("diagnoses")));
    QVERIFY(repeatBody.value(QStringLiteral("timestamp")).toDouble() > firstBody.value(QStringLiteral("timestamp")).toDouble());
    QVERIFY(repeat.value(QStringLiteral("sign")).toString() != first.value(QStringLiteral("sign")).toString());
    QVERIFY(repeat.value(QStringLiteral("authorization")).toString() != first.value(QStringLiteral("authorization")).toString());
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
    QSignalSpy answers(&client, &HttpUtils::sendJsonRespons);
    QSignalSpy invalid(&client, &HttpUtils::tokenInvalid);
    client.renewToken();
    QTRY_COMPARE(token(), QStringLiteral("t2"));
    QCOMPARE(refreshToken(), QStringLiteral("r2"));
    QTest::qWait(200);
    QCOMPARE(answers.size(), 0);
    QCOMPARE(invalid.size(), 0);
    QCOMPARE(server.requests().size(), 1);

    const RecordedRequest request = server.requests().first();
    QCOMPARE(request.method, QByteArrayLiteral("POST"));
    QVERIFY(!request.headers.contains("authorization"));
    QVERIFY(!request.headers.value("sign").isEmpty());
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    QCOMPARE(body.keys(), (QStringList{QStringLiteral("refreshToken"), QStringLiteral("user_id")}));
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
    QSignalSpy answers(&client, &HttpUtils::sendJsonRespons);
    client.postRelative(QStringLiteral("app/x"), {{QStringLiteral("k"), 1}});
    QVERIFY(answers.wait(10000));
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers.first().at(1).toInt(), 200);
    QCOMPARE(token(), QStringLiteral("t-old"));
    QCOMPARE(refreshToken(), QStringLiteral("r3"));
    const QList<RecordedRequest> calls = server.requestsFor(QStringLiteral("/api/app/x"));
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls.last().headers.value("authorization"), QByteArrayLiteral("t-old"));
    QCOMPARE(QJsonDocument::fromJson(calls.last().body).object().value(QStringLiteral("k")).toInt(), 1);
}

QTEST_GUILESS_MAIN(TokenRenewalTest)
#include "tst_tokenrenewal.moc"
