#include "service/cannedhttpserver.h"
#include "support/testenvironment.h"
#include "ui/support/accountwindows.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/windowtestmain.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kLoginPath = QStringLiteral("/clients/app/login");
const QString kRefreshPath = QStringLiteral("/clients/app/refreshToken");

} // namespace

// Sign-in answers the demo service never gives, from a canned server: a refused token
// on a request that carries none, answers that lack the session, a runaway error page.
// Each one leaves the window ready with one box saying what happened.
class LoginAnswerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void tokenRefusalIsAnOrdinaryRefusal();
    void answerLackingTheSessionIsAFailure_data();
    void answerLackingTheSessionIsAFailure();
    void errorPageIsShownCut();
    void discoveryFailureDetailIsCut();

private:
    QTemporaryDir m_home;
    CannedHttpServer m_server;
};

void LoginAnswerTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QVERIFY(m_server.start());
}

// A known API base URL: the window skips discovery and is ready at once. A token of an
// earlier session is still stored, as after a sign-out or a refused session.
void LoginAnswerTest::init()
{
    startFresh({});
    setApiBaseUrl(m_server.url(QStringLiteral("/")));
    setToken(QStringLiteral("earlier-session-token"));
    setRefreshToken(QStringLiteral("earlier-refresh-token"));
}

void LoginAnswerTest::tokenRefusalIsAnOrdinaryRefusal()
{
    m_server.enqueue(kLoginPath, CannedAnswer::json(R"({"code": 4004, "message": "会话已失效"})"));
    // Were a renewal started, it would succeed: the test sees the request, not a failure.
    m_server.enqueue(kRefreshPath, CannedAnswer::json(R"({"code": 200, "results": {"credential": {"token": "t2"}}})"));
    const int refreshesBefore = m_server.requestsFor(kRefreshPath).size();
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    window.fill(QStringLiteral("user@example.com"), QStringLiteral("secret-1"));

    button(window, "login_button")->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 1, 15000);
    QCOMPARE(answerer.last().title, QStringLiteral("错误"));
    QCOMPARE(answerer.last().text, QStringLiteral("\n登录失败:  会话已失效  4004\t\n"));
    QTRY_VERIFY(loginWindowReady(window));
    QCOMPARE(m_server.requestsFor(kRefreshPath).size(), refreshesBefore);
    QVERIFY(!m_server.requestsFor(kLoginPath).constLast().headers.contains("authorization"));
    QCOMPARE(answerer.answeredCount(), 1);
}

void LoginAnswerTest::answerLackingTheSessionIsAFailure_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("code only") << QByteArray(R"({"code": 200})");
    QTest::newRow("no user record")
        << QByteArray(R"({"code": 200, "results": {"credential": {"token": "t", "refreshToken": "r"}, "ips": [{"id": 1}]}})");
    QTest::newRow("no nodes")
        << QByteArray(R"({"code": 200, "results": {"credential": {"token": "t", "refreshToken": "r"},
                      "user_info": {"user_id": 3, "vip_level": 1, "name": "n"}}})");
}

void LoginAnswerTest::answerLackingTheSessionIsAFailure()
{
    QFETCH(QByteArray, answer);
    m_server.enqueue(kLoginPath, CannedAnswer::json(answer));
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    window.fill(QStringLiteral("user@example.com"), QStringLiteral("secret-1"));
    QSignalSpy succeeded(window.window.data(), &LoginWindow::loginSucceed);

    button(window, "login_button")->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 1, 15000);
    QCOMPARE(answerer.last().title, QStringLiteral("错误"));
    QCOMPARE(answerer.last().text, QStringLiteral("\n登录失败:  服务器返回的登录信息不完整，请稍后重试。  1\t\n"));
    QCOMPARE(succeeded.count(), 0);
    QVERIFY(window->isVisible());
    QTRY_VERIFY(loginWindowReady(window));
    QVERIFY(!sessionReady());
    QCOMPARE(token(), QStringLiteral("earlier-session-token"));
}

// An HTML error page as the answer: the box shows its start, cut, not the whole page.
void LoginAnswerTest::errorPageIsShownCut()
{
    QByteArray page = "<!doctype html><html><body>";
    while (page.size() < 512 * 1024)
        page += "<p>Service temporarily unavailable. 服务暂时不可用。</p>\n";
    m_server.enqueue(kLoginPath, CannedAnswer::text(page));
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    window.fill(QStringLiteral("user@example.com"), QStringLiteral("secret-1"));

    button(window, "login_button")->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 1, 15000);
    const QString text = answerer.last().text;
    QVERIFY2(text.size() <= 400, qPrintable(QString::number(text.size())));
    QVERIFY(text.startsWith(QStringLiteral("\n登录失败:  <!doctype html><html><body><p>Service")));
    QVERIFY(text.endsWith(QChar(0x2026)));
    QTRY_VERIFY(loginWindowReady(window));
}

// The retry box after every site failed quotes the last site's message: cut as well.
void LoginAnswerTest::discoveryFailureDetailIsCut()
{
    startFresh({m_server.url(QString())});
    const QByteArray message(8000, 'm');
    m_server.enqueue(QStringLiteral("/7kglwio6/v6.html"),
                     CannedAnswer::json(R"({"code": 4001, "message": ")" + message + R"("})"));
    ModalAnswerer answerer;
    answerer.answerNext(QStringLiteral("退出"));
    LoginWindowHandle window;
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 1, 15000);
    const QString text = answerer.last().text;
    QVERIFY(text.contains(QStringLiteral("\n\n详情：") + QString(399, QLatin1Char('m')) + QChar(0x2026) + QStringLiteral("\n\n")));
    QVERIFY2(text.size() < 1000, qPrintable(QString::number(text.size())));
    QTRY_VERIFY(!window.window);
}

WINDOW_TEST_MAIN(LoginAnswerTest)
#include "tst_loginanswer.moc"
