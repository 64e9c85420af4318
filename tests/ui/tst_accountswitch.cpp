// Signing out and in as another account through the real windows: the second account
// sees, uses and sends nothing of the first one, not even answers still on their way to
// the first one when it signed out.
#include "ui/mainpanel.h"

#include "service/cannedhttpserver.h"
#include "service/demoserviceprocess.h"
#include "service/httputils.h"
#include "service/session.h"
#include "support/testenvironment.h"
#include "ui/support/accountwindows.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/panelprobe.h"
#include "ui/support/windowfixture.h"
#include "ui/support/windowtestmain.h"

#include <QAction>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

QJsonObject node(int id, const QString &name, const QString &password)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("servernameCN"), name},
            {QStringLiteral("servernameEN"), QStringLiteral("x")}, {QStringLiteral("isValid"), 1},
            {QStringLiteral("remoteAddr"), QStringLiteral("127.0.0.1")}, {QStringLiteral("password"), password}};
}

// Used both as a login answer and as a user-info answer, since both carry credentials, nodes and
// user details. The refresh token is derived from the token, so token-b gives r-token-b. The level
// number is always 3 and only the display level varies, which lets a test tell whose user-info
// answer was applied.
QByteArray loginAnswer(const QString &token, const QJsonArray &nodes, int userId, const QString &name,
                       const QString &level = QStringLiteral("高级会员"))
{
    const QJsonObject results{
        {QStringLiteral("credential"), QJsonObject{{QStringLiteral("token"), token}, {QStringLiteral("refreshToken"), QStringLiteral("r-") + token}}},
        {QStringLiteral("ips"), nodes},
        {QStringLiteral("user_info"), QJsonObject{{QStringLiteral("user_id"), userId}, {QStringLiteral("vip_level"), 3},
                                                 {QStringLiteral("name"), name}, {QStringLiteral("period"), QStringLiteral("2099-12-31")},
                                                 {QStringLiteral("vip"), level}}}};
    return QJsonDocument(QJsonObject{{QStringLiteral("code"), 200}, {QStringLiteral("results"), results}}).toJson();
}

// Builds an announcement answer with one text. The url key is left out entirely when no link is
// given, which is how the second account's answer shows that a link from the first one is not
// kept.
QByteArray newsAnswer(const QString &text, const QString &url = QString())
{
    QJsonObject answer{{QStringLiteral("code"), 200}, {QStringLiteral("results"), QJsonArray{text}}};
    if (!url.isEmpty())
        answer.insert(QStringLiteral("url"), url);
    return QJsonDocument(answer).toJson();
}

// Returns the texts of all entries in order, so that a whole node list can be compared in one
// QCOMPARE.
QStringList itemTexts(QComboBox *list)
{
    QStringList texts;
    for (int index = 0; index < list->count(); ++index)
        texts << list->itemText(index);
    return texts;
}

} // namespace

class AccountSwitchTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void nextAccountStartsFromNothing();
    void answersForTheSignedOutAccountAreDropped();
    void lateAnswerReachesNoNextAccount_data();
    void lateAnswerReachesNoNextAccount();

private:
    void signIn(const QString &email, const QString &password);
    // Triggers the panel's re-login menu action, the same path a user takes to sign out.
    void signOut() { m_panel->findChild<QAction *>(QStringLiteral("menu_relogin"))->trigger(); }
    QComboBox *selector() const { return m_panel->findChild<QComboBox *>(QStringLiteral("node_selector")); }
    QString text(const char *objectName) const { return widgetText(m_panel.get(), QString::fromLatin1(objectName)); }

    // Set up once in initTestCase; every test shares this home and its event log.
    QTemporaryDir m_home;
    std::unique_ptr<MainPanel> m_panel;
    // Created in init, before any panel exists, so it is already polling by the time the first box
    // can open.
    std::unique_ptr<ModalAnswerer> m_answerer;
};

void AccountSwitchTest::initTestCase()
{
    QVERIFY(isolateWithEventLog(m_home));
}

void AccountSwitchTest::init()
{
    m_answerer = std::make_unique<ModalAnswerer>();
}

// After the panel and answerer go, every remaining top-level window, such as a login window or a
// box left open, is deleted and the global session is reset. The next test therefore starts signed
// out with no windows.
void AccountSwitchTest::cleanup()
{
    m_panel.reset();
    m_answerer.reset();
    for (QWidget *window : QApplication::topLevelWidgets())
        delete window;
    resetSession();
}

// A QVERIFY or QTRY_ failure here returns only from this helper, not from the calling test. A
// caller that carries on after signing in must check QTest::currentTestFailed(), as
// lateAnswerReachesNoNextAccount does. The long timeouts cover the login window appearing and
// becoming ready before its fields are filled.
void AccountSwitchTest::signIn(const QString &email, const QString &password)
{
    QTRY_VERIFY_WITH_TIMEOUT(m_panel->loginWindow() && m_panel->loginWindow()->isVisible(), 10000);
    auto *login = qobject_cast<LoginWindow *>(m_panel->loginWindow());
    QVERIFY(login);
    QTRY_VERIFY_WITH_TIMEOUT(loginWindowReady(login), 15000);
    lineEdit(login, "input_uname")->setText(email);
    lineEdit(login, "input_upass")->setText(password);
    QTest::mouseClick(button(login, "login_button"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(m_panel->isVisible(), 15000);
    QTRY_VERIFY(!m_panel->loginWindow());
}

void AccountSwitchTest::nextAccountStartsFromNothing()
{
    DemoServiceProcess service;
    QString error;
    QVERIFY2(service.start({QStringLiteral("--user"), QStringLiteral("demo@example.com:demo1234"),
                            QStringLiteral("--user"), QStringLiteral("empty@example.com:empty1234")}, &error),
             qPrintable(error));
    // The second account is given an empty node list, so it signs in successfully but has nothing
    // to list.
    QVERIFY(service.control({{QStringLiteral("user_nodes"), QJsonObject{{QStringLiteral("empty@example.com"), QJsonArray()}}}}));
    startFresh({service.baseUrl()});
    m_panel = std::make_unique<MainPanel>();
    m_panel->startSession();

    signIn(QStringLiteral("demo@example.com"), QStringLiteral("demo1234"));
    // The demo account is served with two nodes, and both reach the selector and the engine.
    QCOMPARE(selector()->count(), 2);
    QCOMPARE(m_panel->engine()->nodes().size(), 2);
    QCOMPARE(text("show_user_name"), QStringLiteral("demo"));
    const QString firstToken = token();
    QVERIFY(!firstToken.isEmpty());

    signOut();
    QVERIFY(token().isEmpty());
    QVERIFY(refreshToken().isEmpty());
    QVERIFY(nodes().isEmpty());
    QCOMPARE(userId(), 0);
    QCOMPARE(selector()->count(), 0);
    QVERIFY(m_panel->engine()->nodes().isEmpty());
    // Requests logged from here on belong to the sign-out and the second account. This index marks
    // where the later check starts reading the service's request log.
    const int requestsBefore = service.state().value(QStringLiteral("requests")).toArray().size();

    // An account without nodes: none listed, none handed to the engine, none to connect to.
    signIn(QStringLiteral("empty@example.com"), QStringLiteral("empty1234"));
    // Each box is recorded and pressed with its default button. The first comes from signing in
    // without nodes, the second from pressing the service button with none to connect to.
    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().text, QStringLiteral("没有可用节点，请重新登录。"));
    QCOMPARE(selector()->count(), 0);
    QVERIFY(m_panel->engine()->nodes().isEmpty());
    QVERIFY(nodes().isEmpty());
    QVERIFY(text("show_user_name") != QStringLiteral("demo"));
    QVERIFY(text("show_alive_sites") != QStringLiteral("2"));
    QTest::mouseClick(m_panel->findChild<QPushButton *>(QStringLiteral("service_button")), Qt::LeftButton);
    QTRY_COMPARE(m_answerer->answeredCount(), 2);
    QCOMPARE(m_answerer->last().text, QStringLiteral("没有可用节点，请刷新节点列表。"));
    QCOMPARE(m_panel->engine()->state(), ProxyHelper::Disconnected);

    // From signing out on, no request carries the first account's token: not the login,
    // not what the second account asks.
    const QJsonArray requests = service.state().value(QStringLiteral("requests")).toArray();
    QStringList sent;
    // Each request after requestsBefore becomes "path first" or "path other". For example, a
    // getUserInfo request still carrying the first token would read "/clients/app/getUserInfo
    // first", which the last check finds and reports along with the whole list.
    for (int index = requestsBefore; index < requests.size(); ++index) {
        const QJsonObject request = requests.at(index).toObject();
        sent << request.value(QStringLiteral("path")).toString() + QLatin1Char(' ')
                    + (request.value(QStringLiteral("authorization")).toString() == firstToken ? "first" : "other");
    }
    QVERIFY(sent.contains(QStringLiteral("/clients/app/login other")));
    QVERIFY(sent.contains(QStringLiteral("/clients/app/getUserInfo other")));
    QVERIFY2(!sent.join(QLatin1Char('\n')).contains(QStringLiteral(" first")), qPrintable(sent.join(QLatin1Char('\n'))));
}

void AccountSwitchTest::answersForTheSignedOutAccountAreDropped()
{
    // The canned server answers each path from its own queue, in order. Held answers are kept back
    // until release(), so the test decides when the first account's answers land.
    CannedHttpServer server;
    QVERIFY(server.start());
    const QString userInfoPath = QStringLiteral("/clients/app/getUserInfo");
    const QString newsPath = QStringLiteral("/clients/app/announcement");
    const QJsonArray firstNodes{node(1, QStringLiteral("甲一"), QStringLiteral("pw-a1")), node(2, QStringLiteral("甲二"), QStringLiteral("pw-a2"))};
    const QJsonArray secondNodes{node(21, QStringLiteral("乙一"), QStringLiteral("pw-b1"))};
    // The first account's answers wait until it has signed out.
    server.enqueue(userInfoPath, CannedAnswer::held(loginAnswer(QStringLiteral("token-a2"), firstNodes, 7, QStringLiteral("alice-late"))));
    server.enqueue(newsPath, CannedAnswer::held(newsAnswer(QStringLiteral("甲的公告"), QStringLiteral("https://a.example/news"))));
    server.enqueue(QStringLiteral("/clients/app/login"), CannedAnswer::json(loginAnswer(QStringLiteral("token-b"), secondNodes, 8, QStringLiteral("bob"))));
    server.enqueue(userInfoPath, CannedAnswer::json(loginAnswer(QStringLiteral("token-b"), secondNodes, 8, QStringLiteral("bob"))));
    server.enqueue(newsPath, CannedAnswer::json(newsAnswer(QStringLiteral("乙的公告"))));

    // Built before anybody signs in, as at start-up.
    resetSession();
    m_panel = std::make_unique<MainPanel>();
    setApiBaseUrl(server.url(QStringLiteral("/clients/")));
    // The session is filled directly with token-a, so no login request is made for the first
    // account. The only login the server ever sees is the second account's.
    applyLoginResult(QJsonDocument::fromJson(loginAnswer(QStringLiteral("token-a"), firstNodes, 7, QStringLiteral("alice"))).object());
    m_panel->startSession();
    // startSession has sent one user-info request and one announcement request, and the server is
    // holding both.
    QTRY_COMPARE(server.heldCount(userInfoPath), 1);
    QTRY_COMPARE(server.heldCount(newsPath), 1);
    QCOMPARE(text("show_user_name"), QStringLiteral("alice"));

    // Each client of the first account either is gone with it or, when its answer comes,
    // finds nobody who takes it.
    std::vector<QPointer<HttpUtils>> clients;
    std::vector<std::unique_ptr<QSignalSpy>> answers;
    // One spy per HttpUtils the panel owns; two are expected, one for each held request.
    for (HttpUtils *client : m_panel->findChildren<HttpUtils *>()) {
        clients.emplace_back(client);
        answers.push_back(std::make_unique<QSignalSpy>(client, &HttpUtils::sendJsonRespons));
    }
    QCOMPARE(clients.size(), size_t(2));
    signOut();
    server.release(userInfoPath);
    server.release(newsPath);
    // After release, each client has either been deleted (its QPointer reads null) or received
    // exactly its one answer. The checks below therefore run only after the late answers could
    // have landed.
    for (size_t index = 0; index < clients.size(); ++index)
        QTRY_VERIFY(!clients.at(index) || answers.at(index)->size() == 1);

    // Neither held answer brought back the first account's token, nodes, announcement text or
    // link.
    QVERIFY(token().isEmpty());
    QVERIFY(nodes().isEmpty());
    QCOMPARE(selector()->count(), 0);
    QCOMPARE(text("news_button"), QString());
    QCOMPARE(m_panel->property("newsClickUrl").toString(), QString());

    signIn(QStringLiteral("bob@example.com"), QStringLiteral("secret"));
    // There is exactly one login, bob's, and it carries no authorization header, so the signed-out
    // token-a was not sent with it.
    QCOMPARE(server.requestsFor(QStringLiteral("/clients/app/login")).size(), 1);
    QVERIFY(server.requestsFor(QStringLiteral("/clients/app/login")).first().headers.value("authorization").isEmpty());
    QCOMPARE(text("show_user_name"), QStringLiteral("bob"));
    // The only entry is bob's node, with its two names wrapped in Unicode isolate marks; the first
    // account's two nodes are gone from the list.
    QCOMPARE(itemTexts(selector()), QStringList{QStringLiteral(" \u2068乙一\u2069 - \u2068X\u2069 - 正常")});
    QCOMPARE(m_panel->engine()->nodes(), parseNodes(secondNodes));
    QTRY_COMPARE(text("news_button"), QStringLiteral("乙的公告"));
    // The second account's answer names no link, and the first account's is not kept.
    QCOMPARE(m_panel->property("newsClickUrl").toString(), QString());
    // The second user-info request is bob's own, sent with token-b; the first one was alice's held
    // request.
    QTRY_COMPARE(server.requestsFor(userInfoPath).size(), 2);
    QCOMPARE(server.requestsFor(userInfoPath).last().headers.value("authorization"), QByteArrayLiteral("token-b"));
    QTRY_COMPARE(token(), QStringLiteral("token-b"));
    QCOMPARE(text("show_user_name"), QStringLiteral("bob"));
}

void AccountSwitchTest::lateAnswerReachesNoNextAccount_data()
{
    // Each row holds back one of the first account's two follow-up answers while the other is
    // served at once.
    QTest::addColumn<QString>("heldPath");
    QTest::newRow("user info") << QStringLiteral("/clients/app/getUserInfo");
    QTest::newRow("announcements") << QStringLiteral("/clients/app/announcement");
}

// The first account's answer comes only once the second account has signed in and has
// its own: the panel keeps showing the second account, and opens no box for the first.
// Two things stand in its way: signing out lets go of the first account's clients, and a
// client that is still there drops what comes for an account that has signed out.
void AccountSwitchTest::lateAnswerReachesNoNextAccount()
{
    QFETCH(QString, heldPath);
    const QString loginPath = QStringLiteral("/clients/app/login");
    const QString userInfoPath = QStringLiteral("/clients/app/getUserInfo");
    const QString newsPath = QStringLiteral("/clients/app/announcement");
    const QJsonArray firstNodes{node(1, QStringLiteral("甲一"), QStringLiteral("pw-a1"))};
    const QJsonArray secondNodes{node(21, QStringLiteral("乙一"), QStringLiteral("pw-b1"))};
    // Only a held user-info answer carries the name alice-late, so if it were applied late the
    // shown name would change. Its level 钻石会员 also differs from bob's 黄金会员 in both rows.
    const bool infoHeld = heldPath == QStringLiteral("/clients/app/getUserInfo");
    const QByteArray firstInfo = loginAnswer(QStringLiteral("token-a2"), firstNodes, 7,
                                             infoHeld ? QStringLiteral("alice-late") : QStringLiteral("alice"), QStringLiteral("钻石会员"));
    const QByteArray firstNews = newsAnswer(QStringLiteral("甲的公告"), QStringLiteral("https://a.example/news"));

    CannedHttpServer server;
    QVERIFY(server.start());
    // Alice's login, user info and news are queued first, then bob's. Bob's user info brings
    // token-b2 rather than his login's token-b, so seeing token-b2 proves his own user-info answer
    // was taken.
    server.enqueue(loginPath, CannedAnswer::json(loginAnswer(QStringLiteral("token-a"), firstNodes, 7, QStringLiteral("alice"))));
    server.enqueue(userInfoPath, infoHeld ? CannedAnswer::held(firstInfo) : CannedAnswer::json(firstInfo));
    server.enqueue(newsPath, infoHeld ? CannedAnswer::json(firstNews) : CannedAnswer::held(firstNews));
    server.enqueue(loginPath, CannedAnswer::json(loginAnswer(QStringLiteral("token-b"), secondNodes, 8, QStringLiteral("bob"))));
    server.enqueue(userInfoPath, CannedAnswer::json(loginAnswer(QStringLiteral("token-b2"), secondNodes, 8, QStringLiteral("bob"), QStringLiteral("黄金会员"))));
    server.enqueue(newsPath, CannedAnswer::json(newsAnswer(QStringLiteral("乙的公告"))));

    startFreshAt(server, {QStringLiteral("/clients/")});
    m_panel = std::make_unique<MainPanel>();
    m_panel->startSession();
    signIn(QStringLiteral("alice@example.com"), QStringLiteral("secret-a"));
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE(server.heldCount(heldPath), 1);
    // The first account has taken its other answer.
    if (infoHeld)
        QTRY_COMPARE(text("news_button"), QStringLiteral("甲的公告"));
    else
        QTRY_COMPARE(text("show_user_level"), QStringLiteral("钻石会员"));
    QCOMPARE(text("show_user_name"), QStringLiteral("alice"));
    // Recorded before signing out, so that the late answer can be tracked to whichever of these
    // clients still exist.
    std::vector<QPointer<HttpUtils>> firstClients;
    for (HttpUtils *client : m_panel->findChildren<HttpUtils *>())
        firstClients.emplace_back(client);

    signOut();
    signIn(QStringLiteral("bob@example.com"), QStringLiteral("secret-b"));
    if (QTest::currentTestFailed())
        return;
    // The second account's own answers are taken.
    QTRY_COMPARE(text("show_user_level"), QStringLiteral("黄金会员"));
    QTRY_COMPARE(token(), QStringLiteral("token-b2"));
    QTRY_COMPARE(text("news_button"), QStringLiteral("乙的公告"));
    // There are two requests on the held path: the first account's, still held, and the second
    // account's, already served.
    QCOMPARE(server.requestsFor(heldPath).size(), 2);

    // Now the first account's answer comes, to whichever of its clients is still there.
    std::vector<std::unique_ptr<QSignalSpy>> lateAnswers;
    // A client that has already been deleted gets a null slot instead of a spy; the wait below
    // skips both deleted clients and null slots.
    for (const QPointer<HttpUtils> &client : firstClients)
        lateAnswers.push_back(client ? std::make_unique<QSignalSpy>(client.data(), &HttpUtils::sendJsonRespons) : nullptr);
    server.release(heldPath);
    for (size_t index = 0; index < firstClients.size(); ++index)
        QTRY_VERIFY(!firstClients.at(index) || !lateAnswers.at(index) || lateAnswers.at(index)->size() == 1);

    // Nothing from the late answer shows. The name, level, token, user id 8, nodes, announcement
    // and its empty link all belong to the second account, and the answerer recorded no box.
    QCOMPARE(text("show_user_name"), QStringLiteral("bob"));
    QCOMPARE(text("show_user_level"), QStringLiteral("黄金会员"));
    QCOMPARE(token(), QStringLiteral("token-b2"));
    QCOMPARE(userId(), 8);
    QCOMPARE(m_panel->engine()->nodes(), parseNodes(secondNodes));
    QCOMPARE(text("news_button"), QStringLiteral("乙的公告"));
    QCOMPARE(m_panel->property("newsClickUrl").toString(), QString());
    QCOMPARE(m_answerer->answeredCount(), 0);
}

WINDOW_TEST_MAIN(AccountSwitchTest)
#include "tst_accountswitch.moc"
