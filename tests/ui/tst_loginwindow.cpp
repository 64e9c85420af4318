#include "service/demoserviceprocess.h"
#include "support/testenvironment.h"
#include "ui/support/accountwindows.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/windowtestmain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

const QString kDemoEmail = QStringLiteral("demo@example.com");
const QString kDemoPassword = QStringLiteral("demo1234");

} // namespace

// Signing in from the login window against the demo service: success, refusal,
// failover through the gateways of the entry document, the password-reset mail and
// the keys that start a login.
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

private:
    QStringList requestPaths(int from);
    int requestCount() { return m_service.state().value(QStringLiteral("requests")).toArray().size(); }

    QTemporaryDir m_home;
    DemoServiceProcess m_service;
};

void LoginWindowTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QString error;
    QVERIFY2(m_service.start({}, &error), qPrintable(error));
}

void LoginWindowTest::init()
{
    QVERIFY(m_service.control({{QStringLiteral("fail_status"), 0},
                               {QStringLiteral("gateways"), QJsonValue::Null},
                               {QStringLiteral("entry_document"), QJsonValue::Null}}));
    startFresh({m_service.baseUrl()});
}

// Paths of the API requests the service saw, from the request numbered `from` on.
QStringList LoginWindowTest::requestPaths(int from)
{
    QStringList paths;
    const QJsonArray requests = m_service.state().value(QStringLiteral("requests")).toArray();
    for (int i = from; i < requests.size(); ++i) {
        const QString path = requests.at(i).toObject().value(QStringLiteral("path")).toString();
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
    QCOMPARE(apiBaseUrl(), m_service.baseUrl() + QStringLiteral("/g1/"));
    window.fill(kDemoEmail, kDemoPassword);
    QSignalSpy succeeded(window.window.data(), &LoginWindow::loginSucceed);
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
    const QJsonObject lastBody = QJsonDocument::fromJson(seen.last().toObject().value("body").toString().toUtf8()).object();
    const bool trial = buttonName == QStringLiteral("try_free_button");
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
    if (!gatewayKnown)
        QVERIFY(m_service.control({{QStringLiteral("entry_document"), QJsonObject{{"api_gateway", QJsonArray()}}}}));
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    answerer.clear();
    window.fill(email, password);
    const int before = requestCount();

    button(window, "login_button")->click();
    QTRY_COMPARE(answerer.answeredCount(), 1);
    QCOMPARE(answerer.last().title, QStringLiteral("错误"));
    QCOMPARE(answerer.last().text, text);
    QVERIFY(loginWindowReady(window));
    QCOMPARE(requestPaths(before), QStringList());
}

void LoginWindowTest::passwordResetMailIsPausedAfterSending()
{
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    window.fill(kDemoEmail, QString());
    QPushButton *forget = button(window, "forget_button");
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
    QCOMPARE(window->property("sent_password").toInt(), 1);
    QVERIFY(cooldown->isActive());
    QCOMPARE(cooldown->interval(), 50000);
    QVERIFY(cooldown->remainingTime() > 40000);

    // Within the pause a second request is refused without asking the service.
    buttonPause->start(0);
    QTRY_VERIFY(forget->isEnabled());
    forget->click();
    QTRY_COMPARE(answerer.answeredCount(), 2);
    QCOMPARE(answerer.last().title, QStringLiteral("错误"));
    QCOMPARE(answerer.last().text, QStringLiteral("已发送邮件，请1分钟后再试。\t"));
    QCOMPARE(requestPaths(before), QStringList{QStringLiteral("/clients/app/pwresetRequest")});

    // Once the pause is over the next request goes out again.
    cooldown->start(0);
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
    window.fill(QStringLiteral("nobody@example.com"), QString());
    QPushButton *forget = button(window, "forget_button");
    const int before = requestCount();

    forget->click();
    QTRY_COMPARE_WITH_TIMEOUT(requestPaths(before).size(), 1, 15000);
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
    QVERIFY(button(window, "forget_button")->isEnabled());
    QCOMPARE(requestPaths(before), QStringList());
}

void LoginWindowTest::returnLogsInKeypadEnterDoesNot_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("logsIn");
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << true;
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
    if (logsIn)
        QVERIFY(succeeded.wait(15000));
    QCOMPARE(answerer.answeredCount(), 0);
}

WINDOW_TEST_MAIN(LoginWindowTest)
#include "tst_loginwindow.moc"
