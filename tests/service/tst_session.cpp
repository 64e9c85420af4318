/*
 * Exercises the session module's free functions: normalising the API base URL, adopting the entry
 * document, reading the user record, applying login results and whole sign-in answers, signing
 * out, updating and redacting tokens, and placing windows. The session is shared state, so init
 * calls resetSession before every slot and each starts from the defaults that
 * defaultsBeforeAnyUserRecord checks; initTestCase first gives isolateUserDirectories a temporary
 * home. Several slots apply answers in sequence to show which later input overwrites, keeps or
 * clears earlier values, and the sign-in slots contrast the partial applyLoginResult with the
 * all-or-nothing applyLoginAnswer.
 */
#include "service/session.h"
#include "ui/windowplacement.h"

#include "log/eventlog.h"
#include "support/testenvironment.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QJsonObject json(const char *text)
{
    // A malformed fixture silently becomes an empty object here; no slot relies on that.
    return QJsonDocument::fromJson(text).object();
}

QJsonObject loginReply(const QJsonObject &results)
{
    // Wraps a results object in the code-200 envelope that the login functions read.
    return {{QStringLiteral("code"), 200}, {QStringLiteral("results"), results}};
}

} // namespace

class SessionTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        isolateUserDirectories(m_home.path());
    }
    // Runs before every slot; the account generation is not rolled back by it, as the sign-out
    // slot shows.
    void init() { resetSession(); }

    void apiBaseUrlIsNormalised_data();
    void apiBaseUrlIsNormalised();
    void entryDocumentIsAdopted();
    void entryDocumentWithoutGatewaysKeepsBaseUrl();

    void defaultsBeforeAnyUserRecord();
    void userRecordConversions_data();
    void userRecordConversions();
    void loginResultAppliesWhatItCarries();
    void partialLoginResultKeepsTheUserRecord();
    void loginResultWithoutResultsChangesNothing();
    void emptyNodeListKeepsThePreviousOne();
    void sessionReadyNeedsBaseUrlNodesAndUser();
    void signingOutForgetsTheAccountOnly();
    void signInAnswerIsTakenWholeOrNotAtAll_data();
    void signInAnswerIsTakenWholeOrNotAtAll();

    void tokensAreRedactedOnceSet();
    void updateTokensTouchesOnlyPresentKeys();

    void placeWindowFixesSizeAndMoves();

private:
    QTemporaryDir m_home;
};

void SessionTest::apiBaseUrlIsNormalised_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("stored");
    // A bare origin or root path gets "clients/" appended, while a URL with its own path only gets
    // a trailing slash.
    QTest::newRow("bare origin") << "https://api.example.com" << "https://api.example.com/clients/";
    QTest::newRow("root path") << "http://127.0.0.1:8080/" << "http://127.0.0.1:8080/clients/";
    // Surrounding whitespace is trimmed and the scheme and host are lowercased before storing.
    QTest::newRow("surrounding space") << "  https://api.example.com \n" << "https://api.example.com/clients/";
    QTest::newRow("capital scheme") << "HTTPS://Api.Example.com" << "https://api.example.com/clients/";
    QTest::newRow("own path without slash") << "https://api.example.com/v2" << "https://api.example.com/v2/";
    QTest::newRow("own path with slash") << "https://api.example.com/v2/" << "https://api.example.com/v2/";
    // Non-http schemes and scheme-less text are stored as well, only trimmed and slash-terminated.
    QTest::newRow("not http") << " ftp://files.example.com " << "ftp://files.example.com/";
    QTest::newRow("no scheme") << "api.example.com" << "api.example.com/";
    // Whitespace-only input stores an empty base URL.
    QTest::newRow("empty") << "   " << "";
}

void SessionTest::apiBaseUrlIsNormalised()
{
    QFETCH(QString, input);
    QFETCH(QString, stored);
    setApiBaseUrl(input);
    QCOMPARE(apiBaseUrl(), stored);
}

void SessionTest::entryDocumentIsAdopted()
{
    const QJsonObject document = json(R"({"api_gateway": ["https://a.example", "https://b.example/x/"],
        "website_proxy": "https://www.example", "windows_client_ver": "6.3.0",
        "windows_client_download_url": "https://www.example/download"})");
    // The document is stored whole, and only the first gateway becomes the base URL, normalised
    // with "clients/".
    applyEntryDocument(document);
    QCOMPARE(entryDocument(), document);
    QCOMPARE(apiBaseUrl(), QStringLiteral("https://a.example/clients/"));
    QCOMPARE(websiteProxy(), QStringLiteral("https://www.example"));
    QCOMPARE(clientDownloadUrl(), QStringLiteral("https://www.example/download"));

    // A later document without a download URL clears it; without a proxy keeps it.
    applyEntryDocument(json(R"({"api_gateway": ["https://c.example"]})"));
    QCOMPARE(clientDownloadUrl(), QString());
    QCOMPARE(websiteProxy(), QStringLiteral("https://www.example"));
    // The base URL follows the newest gateway list.
    QCOMPARE(apiBaseUrl(), QStringLiteral("https://c.example/clients/"));
}

void SessionTest::entryDocumentWithoutGatewaysKeepsBaseUrl()
{
    // Stored normalised, so the expected value below carries "clients/".
    setApiBaseUrl(QStringLiteral("https://kept.example"));
    const QJsonObject emptyGateways = json(R"({"api_gateway": []})");
    // An empty gateway list is still adopted as the document but leaves the base URL alone.
    applyEntryDocument(emptyGateways);
    QCOMPARE(entryDocument(), emptyGateways);
    QCOMPARE(apiBaseUrl(), QStringLiteral("https://kept.example/clients/"));

    // Without "api_gateway" the document is not kept at all.
    applyEntryDocument(json(R"({"windows_client_ver": "7.0.0"})"));
    // The earlier document with the empty gateway list is still the stored one.
    QCOMPARE(entryDocument(), emptyGateways);
}

void SessionTest::defaultsBeforeAnyUserRecord()
{
    QCOMPARE(userId(), 0);
    // -1 marks "no user record", distinct from the 1 that an unreadable vip_level yields.
    QCOMPARE(vipLevel(), -1);
    QCOMPARE(userName(), QStringLiteral("unknow"));
    QCOMPARE(vipName(), QStringLiteral("VIP"));
    QCOMPARE(period(), QString());
    QVERIFY(nodes().isEmpty());
    QVERIFY(token().isEmpty());
    QVERIFY(sharedWindowPosition().isNull());
    // The shared position starts as a null rectangle at the origin, which placeWindow treats as
    // "do not move".
    QCOMPARE(sharedWindowPosition().topLeft(), QPoint(0, 0));
}

void SessionTest::userRecordConversions_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<int>("expectedId");
    QTest::addColumn<int>("expectedLevel");
    QTest::addColumn<QString>("expectedName");
    QTest::addColumn<QString>("expectedVip");
    // Each row feeds one user record to applyUserInfo and checks the four derived values.
    QTest::newRow("numbers") << QByteArray(R"({"user_id": 7, "vip_level": 3, "name": "n", "vip": "Gold"})") << 7 << 3
                             << "n" << "Gold";
    // A digit string for vip_level is parsed, giving 4.
    QTest::newRow("level as digits") << QByteArray(R"({"user_id": 7, "vip_level": "4", "name": "n"})") << 7 << 4
                                     << "n" << "VIP";
    // A non-numeric word or null for vip_level gives 1, not the -1 default.
    QTest::newRow("level as word") << QByteArray(R"({"user_id": 7, "vip_level": "gold", "name": "n"})") << 7 << 1
                                   << "n" << "VIP";
    QTest::newRow("level null") << QByteArray(R"({"user_id": 7, "vip_level": null, "name": "n"})") << 7 << 1 << "n"
                                << "VIP";
    // A string user_id is not converted and gives 0, as does 1e12, which is beyond int.
    QTest::newRow("id as string") << QByteArray(R"({"user_id": "7", "vip_level": 2, "name": "n"})") << 0 << 2 << "n"
                                  << "VIP";
    QTest::newRow("id out of range") << QByteArray(R"({"user_id": 1e12, "vip_level": 2, "name": "n"})") << 0 << 2
                                     << "n" << "VIP";
    // An empty name falls back to the default name, and a missing "vip" to "VIP".
    QTest::newRow("empty name") << QByteArray(R"({"user_id": 7, "vip_level": 2, "name": ""})") << 7 << 2 << "unknow"
                                << "VIP";
}

void SessionTest::userRecordConversions()
{
    QFETCH(QByteArray, record);
    QFETCH(int, expectedId);
    QFETCH(int, expectedLevel);
    QFETCH(QString, expectedName);
    QFETCH(QString, expectedVip);
    applyUserInfo(QJsonDocument::fromJson(record).object());
    QCOMPARE(userId(), expectedId);
    QCOMPARE(vipLevel(), expectedLevel);
    QCOMPARE(userName(), expectedName);
    QCOMPARE(vipName(), expectedVip);
}

void SessionTest::loginResultAppliesWhatItCarries()
{
    // One login result carrying credential, node list and user record fills all three.
    applyLoginResult(loginReply(json(R"({
        "credential": {"token": "tok-1", "refreshToken": "ref-1"},
        "ips": [{"id": 1, "servernameCN": "a", "custom": true}],
        "user_info": {"user_id": 9, "vip_level": 3, "name": "nine", "period": "2099-01-01", "vip": "VIP3"}})")));
    QCOMPARE(token(), QStringLiteral("tok-1"));
    QCOMPARE(refreshToken(), QStringLiteral("ref-1"));
    QCOMPARE(nodes().size(), 1);
    // Node objects are kept whole, so the extra "custom" field survives.
    QCOMPARE(nodes().first().toObject().value(QStringLiteral("custom")).toBool(), true);
    QCOMPARE(userId(), 9);
    QCOMPARE(period(), QStringLiteral("2099-01-01"));
    QCOMPARE(userInfo().value(QStringLiteral("vip")).toString(), QStringLiteral("VIP3"));
}

void SessionTest::partialLoginResultKeepsTheUserRecord()
{
    applyLoginResult(loginReply(json(R"({"user_info": {"user_id": 9, "vip_level": 3, "name": "nine"}})")));
    // The second user record lacks a name and is ignored as a whole, so id 9 stays although 10 is
    // sent, while its token and node list still replace the earlier ones.
    applyLoginResult(loginReply(json(R"({
        "credential": {"token": "tok-2"},
        "ips": [{"id": 2}],
        "user_info": {"user_id": 10, "vip_level": 1}})")));
    QCOMPARE(userId(), 9);
    QCOMPARE(vipLevel(), 3);
    QCOMPARE(userName(), QStringLiteral("nine"));
    QCOMPARE(token(), QStringLiteral("tok-2"));
    QCOMPARE(nodes().first().toObject().value(QStringLiteral("id")).toInt(), 2);
}

void SessionTest::loginResultWithoutResultsChangesNothing()
{
    // Set first so any change caused by the malformed results below would show.
    setToken(QStringLiteral("kept"));
    // A reply without "results", with empty results or with results as an array changes nothing.
    applyLoginResult(json(R"({"code": 200})"));
    applyLoginResult(json(R"({"results": {}})"));
    applyLoginResult(json(R"({"results": ["credential"]})"));
    QCOMPARE(token(), QStringLiteral("kept"));
    QCOMPARE(userId(), 0);
}

void SessionTest::emptyNodeListKeepsThePreviousOne()
{
    // Within one account an empty list or a non-array "ips" does not replace a non-empty node
    // list.
    applyLoginResult(loginReply(json(R"({"ips": [{"id": 1}, {"id": 2}]})")));
    applyLoginResult(loginReply(json(R"({"ips": []})")));
    applyLoginResult(loginReply(json(R"({"ips": "none"})")));
    QCOMPARE(nodes().size(), 2);
}

void SessionTest::sessionReadyNeedsBaseUrlNodesAndUser()
{
    QVERIFY(!sessionReady());
    // Nodes and a user record alone are not enough without a base URL.
    applyLoginResult(loginReply(json(R"({"ips": [{"id": 1}],
        "user_info": {"user_id": 1, "vip_level": 1, "name": "x"}})")));
    QVERIFY(!sessionReady());
    setApiBaseUrl(QStringLiteral("https://api.example"));
    QVERIFY(sessionReady());
    // Clearing the base URL again makes the session not ready.
    setApiBaseUrl(QString());
    QVERIFY(!sessionReady());
}

void SessionTest::signingOutForgetsTheAccountOnly()
{
    applyEntryDocument(json(R"({"api_gateway": ["https://api.example/clients/"],
        "website_proxy": "https://www.example/", "windows_client_download_url": "https://dl.example/"})"));
    setSharedWindowPosition(QRect(40, 50, 880, 560));
    applyLoginResult(loginReply(json(R"({
        "credential": {"token": "tok-a", "refreshToken": "ref-a"},
        "ips": [{"id": 1}, {"id": 2}],
        "user_info": {"user_id": 9, "vip_level": 3, "name": "nine", "period": "2099-01-01", "vip": "VIP3"}})")));
    // Taken after sign-in so the increment below is checked from a known value.
    const quint64 generation = accountGeneration();

    // Signing out raises the generation by exactly one and drops tokens, nodes and the user record
    // back to their defaults.
    clearAccount();
    QCOMPARE(accountGeneration(), generation + 1);
    QCOMPARE(token(), QString());
    QCOMPARE(refreshToken(), QString());
    QVERIFY(nodes().isEmpty());
    QVERIFY(userInfo().isEmpty());
    QCOMPARE(userId(), 0);
    QCOMPARE(vipLevel(), -1);
    QCOMPARE(userName(), QStringLiteral("unknow"));
    QCOMPARE(period(), QString());
    QCOMPARE(vipName(), QStringLiteral("VIP"));
    QVERIFY(!sessionReady());
    // What belongs to the service and the desktop stays for the next sign-in.
    QCOMPARE(apiBaseUrl(), QStringLiteral("https://api.example/clients/"));
    QCOMPARE(websiteProxy(), QStringLiteral("https://www.example/"));
    QCOMPARE(clientDownloadUrl(), QStringLiteral("https://dl.example/"));
    QVERIFY(!entryDocument().isEmpty());
    QCOMPARE(sharedWindowPosition(), QRect(40, 50, 880, 560));

    // The next account's empty node list is its own, not the previous account's.
    applyLoginResult(loginReply(json(R"({"credential": {"token": "tok-b"}, "ips": [],
        "user_info": {"user_id": 10, "vip_level": 1, "name": "ten"}})")));
    // The previous list was dropped by clearAccount, so this empty list leaves nothing behind.
    QVERIFY(nodes().isEmpty());
    QCOMPARE(token(), QStringLiteral("tok-b"));
    // The answer has no refresh token and the old one was cleared, so it stays empty.
    QCOMPARE(refreshToken(), QString());

    // A reset does not bring an earlier generation back.
    resetSession();
    // The generation is still one past the captured value after the reset.
    QCOMPARE(accountGeneration(), generation + 1);
}

// A sign-in answer fills the whole session or, lacking any part the signed-in windows
// need, changes nothing and says so.
void SessionTest::signInAnswerIsTakenWholeOrNotAtAll_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("accepted");

    // Reusable answer parts; each row below leaves one out or spoils one.
    const QByteArray credential = R"("credential": {"token": "tok-new", "refreshToken": "ref-new"})";
    const QByteArray ips = R"("ips": [{"id": 1}])";
    const QByteArray user = R"("user_info": {"user_id": 9, "vip_level": 2, "name": "nine"})";
    // Joins the given parts into a results object inside a code-200 envelope, so answer({}) gives
    // empty results.
    const auto answer = [](const QByteArrayList &parts) {
        return QByteArray(R"({"code": 200, "results": {)") + parts.join(", ") + QByteArray("}}");
    };

    QTest::newRow("complete") << answer({credential, ips, user}) << true;
    QTest::newRow("code only") << QByteArray(R"({"code": 200})") << false;
    QTest::newRow("results empty") << answer({}) << false;
    QTest::newRow("results a list") << QByteArray(R"({"code": 200, "results": [1]})") << false;
    QTest::newRow("no credential") << answer({ips, user}) << false;
    QTest::newRow("empty token")
        << answer({R"("credential": {"token": "", "refreshToken": "ref-new"})", ips, user}) << false;
    QTest::newRow("token a number")
        << answer({R"("credential": {"token": 5, "refreshToken": "ref-new"})", ips, user}) << false;
    // A missing refresh token is accepted, while a missing, empty or non-string token is not.
    QTest::newRow("no refresh token") << answer({R"("credential": {"token": "tok-new"})", ips, user}) << true;
    QTest::newRow("no node list") << answer({credential, user}) << false;
    // An empty node list is accepted, but a missing list or one that is not an array is not.
    QTest::newRow("empty node list") << answer({credential, R"("ips": [])", user}) << true;
    QTest::newRow("node list not a list") << answer({credential, R"("ips": {"id": 1})", user}) << false;
    QTest::newRow("no user record") << answer({credential, ips}) << false;
    // A user record without a name makes the whole answer incomplete.
    QTest::newRow("user record without name")
        << answer({credential, ips, R"("user_info": {"user_id": 9, "vip_level": 2})"}) << false;
}

void SessionTest::signInAnswerIsTakenWholeOrNotAtAll()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, accepted);
    // Old tokens and a base URL are set first so both outcomes can be checked against them.
    setApiBaseUrl(QStringLiteral("https://api.example"));
    setToken(QStringLiteral("tok-old"));
    setRefreshToken(QStringLiteral("ref-old"));

    // A marker value that shows whether applyLoginAnswer wrote an error.
    QString error = QStringLiteral("untouched");
    QCOMPARE(applyLoginAnswer(QJsonDocument::fromJson(answer).object(), &error), accepted);
    if (accepted) {
        QCOMPARE(error, QStringLiteral("untouched"));
        QCOMPARE(token(), QStringLiteral("tok-new"));
        // Nothing of the account signed in before stays, not even what the answer leaves out.
        QCOMPARE(refreshToken(), answer.contains("ref-new") ? QStringLiteral("ref-new") : QString());
        QCOMPARE(userId(), 9);
        // An account without nodes is signed in, but has nothing to connect through.
        QCOMPARE(sessionReady(), !nodes().isEmpty());
        return;
    }
    // A rejected answer writes the shared incomplete-answer text; the next line also pins its
    // wording.
    QCOMPARE(error, kIncompleteLoginAnswerText);
    QCOMPARE(error, QStringLiteral("服务器返回的登录信息不完整，请稍后重试。"));
    // A rejection leaves the earlier tokens, and the node list and user record stay empty as init
    // left them.
    QCOMPARE(token(), QStringLiteral("tok-old"));
    QCOMPARE(refreshToken(), QStringLiteral("ref-old"));
    QVERIFY(nodes().isEmpty());
    QVERIFY(userInfo().isEmpty());
    QVERIFY(!sessionReady());
}

void SessionTest::tokensAreRedactedOnceSet()
{
    // Tokens arrive through four routes: direct setters, updateTokens and a login credential.
    setToken(QStringLiteral("set-token-5f1c"));
    setRefreshToken(QStringLiteral("set-refresh-77aa"));
    updateTokens(json(R"({"token": "updated-token-9d2e", "refreshToken": "updated-refresh-0b31"})"));
    applyLoginResult(loginReply(json(R"({"credential": {"token": "login-token-c3d4", "refreshToken": "login-refresh-e5f6"}})")));
    // Every value ever set, including those already replaced, must be missing from redactText's
    // output; the test does not check what replaces them.
    for (const char *secret : {"set-token-5f1c", "set-refresh-77aa", "updated-token-9d2e", "updated-refresh-0b31",
                               "login-token-c3d4", "login-refresh-e5f6"}) {
        const QString text = QStringLiteral("value %1 seen").arg(QLatin1String(secret));
        QVERIFY2(!redactText(text).contains(QLatin1String(secret)), secret);
    }
}

void SessionTest::updateTokensTouchesOnlyPresentKeys()
{
    setToken(QStringLiteral("t0"));
    setRefreshToken(QStringLiteral("r0"));
    // A key missing from the object leaves its token untouched.
    updateTokens(json(R"({"token": "t1"})"));
    QCOMPARE(token(), QStringLiteral("t1"));
    QCOMPARE(refreshToken(), QStringLiteral("r0"));
    // A present key with a non-string value clears that token to empty rather than keeping "r0".
    updateTokens(json(R"({"refreshToken": 5})"));
    QCOMPARE(refreshToken(), QString());
    QCOMPARE(token(), QStringLiteral("t1"));
}

void SessionTest::placeWindowFixesSizeAndMoves()
{
    // Stands in for a window: what placeWindow asks of it, and nothing else.
    struct Window
    {
        void setFixedSize(const QSize &size) { fixedSize = size; }
        void move(const QPoint &point) { moves.append(point); }
        QSize fixedSize;
        QList<QPoint> moves;
    };

    Window first;
    // The origin means no stored position, so the size is fixed at 880×560 and no move is made.
    placeWindow(&first, QPoint(0, 0));
    QCOMPARE(first.fixedSize, QSize(880, 560));
    QVERIFY(first.moves.isEmpty());

    // The rectangle's own 900×600 size does not change the fixed size; only its top-left is used.
    setSharedWindowPosition(QRect(120, 80, 900, 600));
    Window second;
    placeWindow(&second, sharedWindowPosition().topLeft());
    QCOMPARE(second.fixedSize, QSize(880, 560));
    // A non-origin position produces exactly one move to that point.
    QCOMPARE(second.moves, QList<QPoint>{QPoint(120, 80)});
}

// Runs with a QCoreApplication, since the window placement check uses a plain struct instead of a
// widget.
QTEST_GUILESS_MAIN(SessionTest)
#include "tst_session.moc"
