/*
 * Each test builds a LoginWindow through LoginWindowHandle, fills its form, clicks a button or
 * presses a key, and then checks three things: the boxes the window opened, the requests the
 * server recorded, and the session state that the shared test helpers read back. The demo service
 * process is started once and reconfigured before every row through control(), so failing paths
 * and gateway lists never carry over from one row to the next. Tests that need exact timing use
 * their own CannedHttpServer: answers made with heldAnswer stay pending until release(), and
 * heldCount() tells when a request is waiting. ModalAnswerer answers boxes when only their texts
 * matter. BoxWatcher is used where a box must stay open, or where the number of boxes open at once
 * is checked.
 */
#include "service/demoserviceprocess.h"
#include "support/testenvironment.h"
#include "ui/support/accountwindows.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/windowtestmain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>

namespace {

// The pair that signsIn expects the demo service to accept, yielding the user name "demo";
// refusalIsShownWithoutFailover keeps the address and changes only the password to get code 4001.
const QString kDemoEmail = QStringLiteral("demo@example.com");
const QString kDemoPassword = QStringLiteral("demo1234");

// Login path on the "/clients/" gateway. The canned-server tests list "/clients/" as a gateway, so
// this is also the path that a failover reaches last.
const QString kLoginPath = QStringLiteral("/clients/app/login");

// A complete answer to a login, as the service gives it.
QJsonObject signedInAnswer()
{
    // Holds a credential with both tokens, one node in "ips" and a user record, so the session can
    // be filled from it. The everyLoginOutcomeEndsTheWait rows, which leave out results or the
    // token, are turned into failure boxes instead.
    return {{"code", 200},
            {"message", "ok"},
            {"results", QJsonObject{{"credential", QJsonObject{{"token", "t-1"}, {"refreshToken", "r-1"}}},
                                    {"ips", QJsonArray{QJsonObject{{"name", "node"}}}},
                                    {"user_info", QJsonObject{{"user_id", 7}, {"vip_level", 0}, {"name", "canned"}}}}}};
}

// Watches the message boxes the application opens: their texts, and how many were open
// at the same time. Each box is answered with its OK button, except that the first one
// stays open while holdFirstBox() says so; onFirstBox() runs when that one opens.
class BoxWatcher : public QObject
{
public:
    // Called once, when the first box that the watcher sees opens.
    std::function<void()> onFirstBox;
    // Asked again on every poll while only one box has been seen; a true answer leaves that box
    // unanswered for this poll.
    std::function<bool()> holdFirstBox;
    // One entry per distinct box, in the order in which the boxes became the active modal widget.
    QStringList texts;
    // Highest number of visible QMessageBox top-level widgets counted in any single poll.
    int mostOpenAtOnce = 0;

    // A 10 ms timer polls for boxes; the boxes are modal, and the timer fires from inside their
    // own event loops.
    BoxWatcher()
    {
        connect(&m_poll, &QTimer::timeout, this, &BoxWatcher::poll);
        // The timer belongs to the watcher, so polling stops when a watcher on the stack goes out
        // of scope.
        m_poll.start(10);
    }

private:
    void poll()
    {
        // Visible boxes are counted before the active-modal check, so a box hidden behind another
        // still counts toward mostOpenAtOnce.
        int open = 0;
        for (QWidget *widget : QApplication::topLevelWidgets())
            open += qobject_cast<QMessageBox *>(widget) && widget->isVisible() ? 1 : 0;
        mostOpenAtOnce = std::max(mostOpenAtOnce, open);
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // m_current is a QPointer and turns null when its box is deleted, so a later box counts as
        // new even if it is allocated at the same address.
        if (box != m_current) {
            m_current = box;
            texts.append(box->text());
            // A size of 1 right after the append means the box just recorded is the first one.
            if (texts.size() == 1 && onFirstBox)
                onFirstBox();
        }
        // Once a second box has been recorded, texts.size() is 2 and holding stops: every box from
        // then on is answered.
        if (texts.size() == 1 && holdFirstBox && holdFirstBox())
            return;
        // A box without an OK button is left open, because button() returns null for it.
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
    }

    QTimer m_poll;
    QPointer<QMessageBox> m_current;
};

// Presses Return in the window's password field, as a user would after typing it.
bool pressReturn(LoginWindow *window, int times = 1)
{
    // The window is activated first, and false is returned if it never becomes active, so callers
    // can QVERIFY the press itself.
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window))
        return false;
    QLineEdit *password = lineEdit(window, "input_upass");
    password->setFocus();
    // With times above 1, the presses are sent one after another with no wait between them, as
    // from a user hitting the key repeatedly.
    for (int i = 0; i < times; ++i)
        QTest::keyClick(password, Qt::Key_Return);
    return true;
}

} // namespace

// Signing in from the login window against the demo service: success, refusal,
// failover through the gateways of the entry document, the password-reset mail and
// the keys that start a login. Where an answer has to arrive at a given moment (while
// a login waits, while a box is open) a canned server holds it until released.
class LoginWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void signsIn_data();
    void signsIn();
    void refusalIsShownWithoutFailover();
    void failsOverThroughTheGateways_data();
    void failsOverThroughTheGateways();
    void loginChecksTheFormFirst_data();
    void loginChecksTheFormFirst();
    void passwordResetMailIsPausedAfterSending();
    void passwordResetFailureIsSilent();
    void passwordResetChecksTheAddress_data();
    void passwordResetChecksTheAddress();
    void returnLogsInKeypadEnterDoesNot_data();
    void returnLogsInKeypadEnterDoesNot();
    void returnWhileBusySendsNothing_data();
    void returnWhileBusySendsNothing();
    void everyLoginOutcomeEndsTheWait_data();
    void everyLoginOutcomeEndsTheWait();
    void answerArrivingWhileABoxIsOpen_data();
    void answerArrivingWhileABoxIsOpen();

private:
    // Filters the service's request log by path; see the definition.
    QStringList requestPaths(int from);
    // Counts every request the service recorded, API or not, and so serves as the `from` index for
    // a later requestPaths call.
    int requestCount() { return m_service.state().value(QStringLiteral("requests")).toArray().size(); }

    // User directories are redirected into this directory once, in initTestCase, and it is removed
    // when the test object is destroyed.
    QTemporaryDir m_home;
    // Started once for the whole test case and reconfigured through control() in init().
    DemoServiceProcess m_service;
};

void LoginWindowTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QString error;
    // The service's start-up error text becomes the failure message.
    QVERIFY2(m_service.start({}, &error), qPrintable(error));
}

void LoginWindowTest::init()
{
    // Runs before every row. It clears the failing status and sets the gateway list and entry
    // document to null, so that no row's fail_paths or gateways leak into the next one.
    QVERIFY(m_service.control({{QStringLiteral("fail_status"), 0},
                               {QStringLiteral("gateways"), QJsonValue::Null},
                               {QStringLiteral("entry_document"), QJsonValue::Null}}));
    // Resets the stored application state, with the demo service's base URL as the only site to
    // discover from.
    startFresh({m_service.baseUrl()});
}

// Paths of the API requests the service saw, from the request numbered `from` on.
QStringList LoginWindowTest::requestPaths(int from)
{
    QStringList paths;
    const QJsonArray requests = m_service.state().value(QStringLiteral("requests")).toArray();
    for (int i = from; i < requests.size(); ++i) {
        const QString path = requests.at(i).toObject().value(QStringLiteral("path")).toString();
        // Only paths containing "/app/" are kept. Any request without it, such as the discovery
        // fetch, drops out: "/g1/app/login" stays in the list, a path lacking "/app/" does not.
        if (path.contains(QStringLiteral("/app/")))
            paths.append(path);
    }
    return paths;
}

void LoginWindowTest::signsIn_data()
{
    QTest::addColumn<QString>("buttonName");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("expectedName");

    QTest::newRow("e-mail and password") << "login_button" << kDemoEmail << "demo";
    QTest::newRow("free trial") << "try_free_button" << QString() << "试用用户";
}

void LoginWindowTest::signsIn()
{
    QFETCH(QString, buttonName);
    QFETCH(QString, email);
    QFETCH(QString, expectedName);
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    window.fill(email, email.isEmpty() ? QString() : kDemoPassword);
    QSignalSpy succeeded(window.window.data(), &LoginWindow::loginSucceed);
    QSignalSpy closed(window.window.data(), &LoginWindow::loginWindowClosed);

    button(window, qPrintable(buttonName))->click();
    QVERIFY(succeeded.wait(15000));
    QCOMPARE(succeeded.count(), 1);
    // A successful sign-in hides the window without emitting loginWindowClosed.
    // quitOnLastWindowClosed is false, so hiding the last visible window does not end the
    // application.
    QVERIFY(!window->isVisible());
    QCOMPARE(closed.count(), 0);
    QVERIFY(!QApplication::quitOnLastWindowClosed());
    QCOMPARE(answerer.answeredCount(), 0);
    QVERIFY(sessionReady());
    QCOMPARE(userName(), expectedName);
    QVERIFY(!token().isEmpty());
}

void LoginWindowTest::refusalIsShownWithoutFailover()
{
    // Two gateways are offered, but code 4001 is a refusal, so only one request may go out.
    QVERIFY(m_service.control({{QStringLiteral("gateways"),
                                QJsonArray{QStringLiteral("{base}/clients/"), QStringLiteral("{base}/g2/")}}}));
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    window.fill(kDemoEmail, QStringLiteral("wrong password"));
    const int before = requestCount();

    button(window, "login_button")->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 1, 15000);
    QCOMPARE(answerer.last().title, QStringLiteral("错误"));
    QCOMPARE(answerer.last().text, QStringLiteral("\n登录失败:  邮箱或密码错误  4001\t\n"));
    QVERIFY(loginWindowReady(window));
    // A single login request to the first gateway listed; "/g2/" is never asked.
    QCOMPARE(requestPaths(before), QStringList{QStringLiteral("/clients/app/login")});
    QCOMPARE(apiBaseUrl(), m_service.apiBaseUrl());
}

void LoginWindowTest::failsOverThroughTheGateways_data()
{
    QTest::addColumn<QString>("buttonName");
    QTest::addColumn<QJsonArray>("failingPaths");   // answered with HTTP 503
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("login: third gateway answers")
        << "login_button" << QJsonArray()
        << QStringList{"/g1/app/login", "/g2/app/login", "/clients/app/login"} << true;
    QTest::newRow("login: every gateway fails")
        << "login_button" << QJsonArray{"/g1/", "/g2/", "/clients/app/login"}
        << QStringList{"/g1/app/login", "/g2/app/login", "/clients/app/login"} << false;
    QTest::newRow("free trial repeats the free trial")
        << "try_free_button" << QJsonArray{"/g1/"}
        << QStringList{"/g1/app/freeTrial", "/g2/app/freeTrial", "/clients/app/freeTrial"} << true;
}

void LoginWindowTest::failsOverThroughTheGateways()
{
    QFETCH(QString, buttonName);
    QFETCH(QJsonArray, failingPaths);
    QFETCH(QStringList, requests);
    QFETCH(bool, succeeds);
    // /g1/ and /g2/ do not exist on the demo service (HTTP 404) unless told to fail.
    QVERIFY(m_service.control(
        {{QStringLiteral("gateways"), QJsonArray{"{base}/g1/", "{base}/g2/", "{base}/clients/"}},
         {QStringLiteral("fail_status"), failingPaths.isEmpty() ? 0 : 503},
         {QStringLiteral("fail_paths"), failingPaths}}));
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    // Discovery takes the first gateway of the list as the API base URL.
    QCOMPARE(apiBaseUrl(), m_service.baseUrl() + QStringLiteral("/g1/"));
    window.fill(kDemoEmail, kDemoPassword);
    QSignalSpy succeeded(window.window.data(), &LoginWindow::loginSucceed);
    // Not const, because the second attempt in a failing row counts from a new start.
    int before = requestCount();

    button(window, qPrintable(buttonName))->click();
    if (succeeds) {
        QVERIFY(succeeded.wait(15000));
        QCOMPARE(answerer.answeredCount(), 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 1, 15000);
        QCOMPARE(answerer.last().title, QStringLiteral("错误"));
        QCOMPARE(answerer.last().text, QStringLiteral("\n登录失败:  HTTP 503  503\t\n"));
        QVERIFY(loginWindowReady(window));
        QCOMPARE(succeeded.count(), 0);
    }
    QCOMPARE(requestPaths(before), requests);
    QCOMPARE(apiBaseUrl(), m_service.apiBaseUrl());
    const QJsonArray seen = m_service.state().value(QStringLiteral("requests")).toArray();
    // The body of the last request is read to see whether a retry kept the same kind of request.
    const QJsonObject lastBody = QJsonDocument::fromJson(seen.last().toObject().value("body").toString().toUtf8()).object();
    const bool trial = buttonName == QStringLiteral("try_free_button");
    // A trial request carries no e-mail, so an empty address here shows that the trial was
    // repeated as a trial and not turned into a login.
    QCOMPARE(lastBody.value(QStringLiteral("email")).toString(), trial ? QString() : kDemoEmail);

    if (!succeeds) {
        // The failover starts over from the current gateway: index 0 again, while the
        // API base URL stays on the last gateway tried.
        answerer.clear();
        before = requestCount();
        button(window, "login_button")->click();
        QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 1, 15000);
        QCOMPARE(requestPaths(before),
                 (QStringList{"/clients/app/login", "/g2/app/login", "/clients/app/login"}));
    }
}

void LoginWindowTest::loginChecksTheFormFirst_data()
{
    QTest::addColumn<bool>("gatewayKnown");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("text");

    QTest::newRow("no gateway") << false << kDemoEmail << kDemoPassword << QStringLiteral("没有可用登录资源。");
    QTest::newRow("empty e-mail") << true << QString() << kDemoPassword << QStringLiteral("请输入用户名(email)。\t");
    QTest::newRow("not an e-mail") << true << "demo" << kDemoPassword << QStringLiteral("请使用email地址作为用户名。");
    QTest::newRow("sub-domain") << true << "a@mail.example.com" << kDemoPassword
                                << QStringLiteral("请使用email地址作为用户名。");
    QTest::newRow("empty password") << true << kDemoEmail << QString() << QStringLiteral("密码不能为空。\t");
}

void LoginWindowTest::loginChecksTheFormFirst()
{
    QFETCH(bool, gatewayKnown);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, text);
    // An entry document with an empty "api_gateway" list leaves the window without any gateway.
    if (!gatewayKnown)
        QVERIFY(m_service.control({{QStringLiteral("entry_document"), QJsonObject{{"api_gateway", QJsonArray()}}}}));
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    // Discovery's own box about the empty gateway list comes first.
    if (!gatewayKnown)
        QTRY_COMPARE(answerer.answeredCount(), 1);
    // Clearing the count means the form check's box is the only one counted below.
    answerer.clear();
    window.fill(email, password);
    const int before = requestCount();

    button(window, "login_button")->click();
    QTRY_COMPARE(answerer.answeredCount(), 1);
    QCOMPARE(answerer.last().title, QStringLiteral("错误"));
    QCOMPARE(answerer.last().text, text);
    QVERIFY(loginWindowReady(window));
    // The checks run before any network request: the service sees nothing new.
    QCOMPARE(requestPaths(before), QStringList());
}

void LoginWindowTest::passwordResetMailIsPausedAfterSending()
{
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    window.fill(kDemoEmail, QString());
    QPushButton *forget = button(window, "forget_button");
    // A 1 s pause on the button, separate from the 50 s cooldown below, during which another mail
    // is refused.
    auto *buttonPause = child<QTimer>(window, "forget_button_timer");
    auto *cooldown = child<QTimer>(window, "reset_cooldown_timer");
    const int before = requestCount();

    forget->click();
    QVERIFY(!forget->isEnabled());
    QVERIFY(buttonPause->isActive());
    QCOMPARE(buttonPause->interval(), 1000);
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 1, 15000);
    QCOMPARE(answerer.last().title, QStringLiteral("提示"));
    QCOMPARE(answerer.last().text, QStringLiteral("重置密码的邮件已发送，请查收。"));
    // The window's "sent_password" property is 1 while the cooldown runs.
    QCOMPARE(window->property("sent_password").toInt(), 1);
    QVERIFY(cooldown->isActive());
    QCOMPARE(cooldown->interval(), 50000);
    // More than 40 of the 50 s remain, so the cooldown started when this mail was sent and not
    // earlier.
    QVERIFY(cooldown->remainingTime() > 40000);

    // Within the pause a second request is refused without asking the service.
    buttonPause->start(0);
    // Restarting the pause timer with 0 makes it time out on the next pass of the event loop,
    // which skips the 1 s wait.
    QTRY_VERIFY(forget->isEnabled());
    forget->click();
    QTRY_COMPARE(answerer.answeredCount(), 2);
    QCOMPARE(answerer.last().title, QStringLiteral("错误"));
    QCOMPARE(answerer.last().text, QStringLiteral("已发送邮件，请1分钟后再试。\t"));
    // Still only the first pwresetRequest: the refusal came from the window itself.
    QCOMPARE(requestPaths(before), QStringList{QStringLiteral("/clients/app/pwresetRequest")});

    // Once the pause is over the next request goes out again.
    cooldown->start(0);
    // Ending the cooldown early clears "sent_password" back to 0.
    QTRY_COMPARE(window->property("sent_password").toInt(), 0);
    forget->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 3, 15000);
    QCOMPARE(answerer.last().title, QStringLiteral("提示"));
    QCOMPARE(requestPaths(before).size(), 2);
}

void LoginWindowTest::passwordResetFailureIsSilent()
{
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    // An address that is expected to fail on the demo service. The failure shows no box and starts
    // no cooldown.
    window.fill(QStringLiteral("nobody@example.com"), QString());
    QPushButton *forget = button(window, "forget_button");
    const int before = requestCount();

    forget->click();
    // Waits until the request has reached the service, so the checks below follow its answer.
    QTRY_COMPARE_WITH_TIMEOUT(requestPaths(before).size(), 1, 15000);
    // Ends the button's pause early so that its re-enabling can be observed.
    child<QTimer>(window, "forget_button_timer")->start(0);
    QTRY_VERIFY(forget->isEnabled());
    QVERIFY(!window->property("sent_password").toBool());
    QVERIFY(!child<QTimer>(window, "reset_cooldown_timer")->isActive());
    QCOMPARE(answerer.answeredCount(), 0);
}

void LoginWindowTest::passwordResetChecksTheAddress_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString() << QStringLiteral("请输入用户名(邮箱地址)。\t");
    QTest::newRow("not an e-mail") << "demo" << QStringLiteral("请使用email地址作为用户名。\t");
}

void LoginWindowTest::passwordResetChecksTheAddress()
{
    QFETCH(QString, email);
    QFETCH(QString, text);
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    window.fill(email, QString());
    const int before = requestCount();

    button(window, "forget_button")->click();
    QTRY_COMPARE(answerer.answeredCount(), 1);
    QCOMPARE(answerer.last().text, text);
    // A failed address check does not disable the button, unlike a mail that was actually sent.
    QVERIFY(button(window, "forget_button")->isEnabled());
    QCOMPARE(requestPaths(before), QStringList());
}

void LoginWindowTest::returnLogsInKeypadEnterDoesNot_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("logsIn");
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << true;
    // Keypad Enter is sent with KeypadModifier, as from a real keypad, and must not start a login.
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << false;
}

void LoginWindowTest::returnLogsInKeypadEnterDoesNot()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, logsIn);
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    // The window has to be active and the password field focused before the key reaches the field.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    window.fill(kDemoEmail, kDemoPassword);
    QLineEdit *password = lineEdit(window, "input_upass");
    password->setFocus();
    QSignalSpy succeeded(window.window.data(), &LoginWindow::loginSucceed);

    QTest::keyClick(password, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // The login action changes the button at once, before any answer.
    QCOMPARE(button(window, "login_button")->text(),
             logsIn ? QStringLiteral("正在登录") : QStringLiteral("登\u3000录"));
    // Return must end in a real sign-in, not just in the changed button text.
    if (logsIn)
        QVERIFY(succeeded.wait(15000));
    QCOMPARE(answerer.answeredCount(), 0);
}

void LoginWindowTest::returnWhileBusySendsNothing_data()
{
    QTest::addColumn<QString>("busyWith");
    QTest::newRow("discovery") << "discovery";
    QTest::newRow("a login waiting for its answer") << "login";
    QTest::newRow("a login failing over to the next gateway") << "failover";
}

// One login attempt at a time: Return obeys the login button, so neither discovery nor
// a login on its way (failover included) gets a second request or a second box.
void LoginWindowTest::returnWhileBusySendsNothing()
{
    QFETCH(QString, busyWith);
    // A canned server is used so that the entry document and each login answer can be held until
    // released.
    CannedHttpServer canned;
    QVERIFY(canned.start());
    // The third argument is true only for the discovery row; that row then finds the entry
    // document request held at kEntryDocumentPath.
    startFreshAt(canned, {"/g1/", "/clients/"}, busyWith == QStringLiteral("discovery"));
    const QString firstLogin = QStringLiteral("/g1/app/login");
    // The first gateway answers 503, which makes the login fail over to "/clients/", where a
    // refusal waits. Both answers are held.
    canned.enqueue(firstLogin, heldAnswer({{"code", 503}, {"message", "busy"}}, 503));
    canned.enqueue(kLoginPath, heldAnswer({{"code", 4001}, {"message", "邮箱或密码错误"}}));
    // BoxWatcher is used so that the number of boxes open at the same moment can be checked as
    // well.
    BoxWatcher boxes;
    LoginWindowHandle window;
    window.fill(kDemoEmail, kDemoPassword);

    if (busyWith == QStringLiteral("discovery")) {
        QTRY_COMPARE(canned.heldCount(kEntryDocumentPath), 1);
        // Three presses while discovery is still pending; after release, one press starts the
        // single login.
        QVERIFY(pressReturn(window, 3));
        canned.release(kEntryDocumentPath);
        QVERIFY(window.waitUntilReady());
        QVERIFY(pressReturn(window));
    } else {
        QVERIFY(window.waitUntilReady());
        QVERIFY(pressReturn(window));
    }
    // Exactly one login is waiting on the first gateway, whichever row is running.
    QTRY_COMPARE(canned.heldCount(firstLogin), 1);
    if (busyWith == QStringLiteral("login"))
        QVERIFY(pressReturn(window, 3));
    canned.release(firstLogin);
    QTRY_COMPARE(canned.heldCount(kLoginPath), 1);
    // The button still reads "正在登录" during the failover, so the attempt counts as one login from
    // start to end.
    QCOMPARE(button(window, "login_button")->text(), QStringLiteral("正在登录"));
    if (busyWith == QStringLiteral("failover")) {
        QVERIFY(!button(window, "login_button")->isEnabled());
        QVERIFY(!button(window, "try_free_button")->isEnabled());
        QVERIFY(pressReturn(window, 3));
    }
    // No box may open before the last answer is released.
    QCOMPARE(boxes.texts, QStringList());
    canned.release(kLoginPath);

    QTRY_COMPARE(boxes.texts, QStringList{QStringLiteral("\n登录失败:  邮箱或密码错误  4001\t\n")});
    QTRY_VERIFY(loginWindowReady(window));
    // Each gateway asked once, in order.
    QCOMPARE(canned.requestsFor(firstLogin).size(), 1);
    QCOMPARE(canned.requestsFor(kLoginPath).size(), 1);
    // Exactly one box is open at any time, and no repeated request opened a second one.
    QCOMPARE(boxes.mostOpenAtOnce, 1);
}

void LoginWindowTest::everyLoginOutcomeEndsTheWait_data()
{
    QTest::addColumn<QByteArray>("answer");
    // Only the end of the text is compared. For example, the empty message of the "refused token"
    // row gives "\n登录失败:  " + "" + "  4004\t\n", which is "\n登录失败:    4004\t\n".
    QTest::addColumn<QString>("boxText");   // what the box ends with

    QTest::newRow("refused token") << jsonBody({{"code", 4004}}) << QStringLiteral("\n登录失败:    4004\t\n");
    // An answer the session cannot be filled from is no usable answer: code 1.
    const QString incomplete = QStringLiteral("服务器返回的登录信息不完整，请稍后重试。  1\t\n");
    QTest::newRow("success without results") << jsonBody({{"code", 200}}) << incomplete;
    QTest::newRow("success without a token")
        << jsonBody({{"code", 200}, {"results", QJsonObject{{"ips", QJsonArray{QJsonObject{{"name", "node"}}}}}}})
        << incomplete;
    // A non-JSON page yields no message and code 1, so the box ends with only the separator and
    // the code.
    QTest::newRow("a page that is no answer") << QByteArray("<html>portal</html>") << QStringLiteral("  1\t\n");
}

// Whatever the service answers, the window ends in one failure box and takes input
// again; an answer without a credential does not count as a sign-in.
void LoginWindowTest::everyLoginOutcomeEndsTheWait()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, boxText);
    CannedHttpServer canned;
    QVERIFY(canned.start());
    startFreshAt(canned, {"/clients/"});
    canned.enqueue(kLoginPath, CannedAnswer::json(answer));
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    window.fill(kDemoEmail, kDemoPassword);
    QSignalSpy succeeded(window.window.data(), &LoginWindow::loginSucceed);

    button(window, "login_button")->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 1, 15000);
    QCOMPARE(answerer.last().title, QStringLiteral("错误"));
    QVERIFY2(answerer.last().text.startsWith(QStringLiteral("\n登录失败:  ")), qPrintable(answerer.last().text));
    QVERIFY2(answerer.last().text.endsWith(boxText), qPrintable(answerer.last().text));
    QTRY_VERIFY(loginWindowReady(window));
    // The trial button is enabled again as well as the login button.
    QVERIFY(button(window, "try_free_button")->isEnabled());
    QCOMPARE(succeeded.count(), 0);
    QVERIFY(window->isVisible());
    QVERIFY(!sessionReady());
    QCOMPARE(canned.requestsFor(kLoginPath).size(), 1);
}

void LoginWindowTest::answerArrivingWhileABoxIsOpen_data()
{
    QTest::addColumn<QJsonObject>("loginAnswer");
    QTest::addColumn<bool>("signsIn");
    // With signedInAnswer the window emits loginSucceed and is deleted through deleteLater, taking
    // the reset box with it.
    QTest::newRow("sign-in deletes the window under the box") << signedInAnswer() << true;
    QTest::newRow("refusal waits for the open box")
        << QJsonObject{{"code", 4001}, {"message", "邮箱或密码错误"}} << false;
}

// The reset mail's box is open when the login's answer arrives. A sign-in makes the
// main panel delete the window, box and all; a refusal's box waits its turn.
void LoginWindowTest::answerArrivingWhileABoxIsOpen()
{
    QFETCH(QJsonObject, loginAnswer);
    QFETCH(bool, signsIn);
    CannedHttpServer canned;
    QVERIFY(canned.start());
    startFreshAt(canned, {"/clients/"});
    const QString resetPath = QStringLiteral("/clients/app/pwresetRequest");
    // Both answers are held. The reset request goes out first; Return then starts the login while
    // the reset is still pending.
    canned.enqueue(resetPath, heldAnswer({{"code", 200}, {"message", "邮件已发送"}}));
    canned.enqueue(kLoginPath, heldAnswer(loginAnswer));
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    // What the main panel does when the session starts.
    connect(window.window.data(), &LoginWindow::loginSucceed, window.window.data(), &QObject::deleteLater);
    // The spy keeps its count after the window it watches has been deleted.
    QSignalSpy succeeded(window.window.data(), &LoginWindow::loginSucceed);
    window.fill(kDemoEmail, kDemoPassword);

    button(window, "forget_button")->click();
    QTRY_COMPARE(canned.heldCount(resetPath), 1);
    QVERIFY(pressReturn(window));
    QTRY_COMPARE(canned.heldCount(kLoginPath), 1);

    // The watcher is created only now, so the first box it sees is the reset mail's box.
    BoxWatcher boxes;
    // The login answer is released while the reset box is open, which is exactly the moment under
    // test.
    boxes.onFirstBox = [&] { canned.release(kLoginPath); };
    // The first box is held while the window exists. In the sign-in row, that lasts until
    // deletion; in the refusal row, it lasts until the window is ready again, and only then is the
    // box answered, so the refusal box can open second.
    boxes.holdFirstBox = [&] { return window.window && (signsIn || !loginWindowReady(window)); };
    canned.release(resetPath);
    if (signsIn) {
        QTRY_VERIFY_WITH_TIMEOUT(!window.window, 15000);
        QCOMPARE(succeeded.count(), 1);
        // The only box ever seen is the reset's; the sign-in opened none of its own.
        QCOMPARE(boxes.texts, QStringList{QStringLiteral("邮件已发送")});
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 2, 15000);
        QCOMPARE(boxes.texts.at(1), QStringLiteral("\n登录失败:  邮箱或密码错误  4001\t\n"));
        QVERIFY(loginWindowReady(window));
    }
    // In both rows the login's answer never opens a box on top of the reset box.
    QCOMPARE(boxes.mostOpenAtOnce, 1);
}

WINDOW_TEST_MAIN(LoginWindowTest)
#include "tst_loginwindow.moc"
