/*
 * Drives the registration dialog against the demo service, which is started once for the whole run
 * and returned to answering normally before each test. Each test builds a login window, opens the
 * dialog from that window's register button, fills the address and password fields and clicks the
 * dialog's buttons. Results are read from the dialog's and window's signals, from the message
 * boxes the modal answerer closes, from which window is still visible, and from the service's
 * request log. The refused-token test swaps in a canned HTTP server so it can script the register
 * answer exactly.
 */
#include "service/demoserviceprocess.h"
#include "support/testenvironment.h"
#include "ui/registerdialog.h"
#include "ui/support/accountwindows.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/windowtestmain.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

// The registration dialog as the login window opens it: a new account signs in at
// once, a refusal keeps the dialog open, every way of leaving it brings the login
// window back (or, opened for the main panel, reports the cancellation).
class DialogRegisterTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs once: the user directories move into m_home before the demo service starts, and that
    // one service answers every test.
    void initTestCase();
    // Clears any failure switch an earlier test set (the automatic-login test sets one) and starts
    // a fresh session aimed at the service.
    void init();

    void newAccountSignsIn();
    void refusalKeepsTheDialogOpen_data();
    void refusalKeepsTheDialogOpen();
    void leavingBringsTheLoginWindowBack_data();
    void leavingBringsTheLoginWindowBack();
    void cancelOpenedForThePanelIsReported();
    void failedAutomaticLoginShowsTheLoginWindowAgain();
    void refusedTokenKeepsTheDialogOpen();

private:
    // Opens the dialog from the login window's button.
    DialogRegister *openDialog(LoginWindow *window);
    // Counts every request the service has logged since it started; tests compare it before and
    // after one click, so only that click's requests count.
    int requestCount() { return m_service.state().value(QStringLiteral("requests")).toArray().size(); }

    QTemporaryDir m_home;
    DemoServiceProcess m_service;
};

namespace {

// Returns "new-" and the first 12 characters of a fresh UUID's hex form, so each call gives a
// different address and avoids the already-registered refusal.
QString newAddress()
{
    return QStringLiteral("new-%1@example.com").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
}

void fillDialog(DialogRegister *dialog, const QString &email, const QString &password)
{
    lineEdit(dialog, "r_uname")->setText(email);
    lineEdit(dialog, "r_upass")->setText(password);
}

} // namespace

void DialogRegisterTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QString error;
    QVERIFY2(m_service.start({}, &error), qPrintable(error));
}

void DialogRegisterTest::init()
{
    QVERIFY(m_service.control({{QStringLiteral("fail_status"), 0}}));
    startFresh({m_service.baseUrl()});
}

// findChild gives nullptr if clicking the button created no dialog, which callers check with
// QVERIFY.
DialogRegister *DialogRegisterTest::openDialog(LoginWindow *window)
{
    button(window, "register_button")->click();
    return window->findChild<DialogRegister *>();
}

void DialogRegisterTest::newAccountSignsIn()
{
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    // Held as a QPointer so QTRY_VERIFY(!dialog) later sees the dialog being deleted.
    QPointer<DialogRegister> dialog = openDialog(window);
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY(!window->isVisible());
    QCOMPARE(dialog->size(), QSize(880, 560));
    QSignalSpy registered(dialog.data(), &DialogRegister::registerSucceed);
    QSignalSpy canceled(dialog.data(), &DialogRegister::registerCanceled);
    QSignalSpy signedIn(window.window.data(), &LoginWindow::loginSucceed);
    const QString email = newAddress();
    fillDialog(dialog, email, QStringLiteral("new password"));

    button(dialog, "regsubButton")->click();
    // The registration is followed by a sign-in; the wait ends on the login window's success, not
    // the dialog's.
    QVERIFY(signedIn.wait(15000));
    QCOMPARE(registered.count(), 1);
    QCOMPARE(registered.first().at(0).toString(), email);
    QCOMPARE(canceled.count(), 0);
    QTRY_VERIFY(!dialog);
    QVERIFY(!window->isVisible());
    QCOMPARE(lineEdit(window, "input_uname")->text(), email);
    QCOMPARE(answerer.answeredCount(), 0);
}

void DialogRegisterTest::refusalKeepsTheDialogOpen_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("sent");

    // Only the first row reaches the service; the other three are turned away by the dialog before
    // sending, which is what the sent column states.
    QTest::newRow("address taken") << "demo@example.com" << "x"
                                   << QStringLiteral("\n注册失败: 该邮箱已注册(4002) \t\n") << true;
    QTest::newRow("empty e-mail") << QString() << "x" << QStringLiteral("请输入用户名(email)。\t") << false;
    QTest::newRow("not an e-mail") << "demo" << "x" << QStringLiteral("请使用email地址作为用户名。\t") << false;
    QTest::newRow("empty password") << "a@example.com" << QString() << QStringLiteral("密码不能为空。\t") << false;
}

void DialogRegisterTest::refusalKeepsTheDialogOpen()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, text);
    QFETCH(bool, sent);
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    DialogRegister *dialog = openDialog(window);
    fillDialog(dialog, email, password);
    const int before = requestCount();

    button(dialog, "regsubButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 1, 15000);
    QCOMPARE(answerer.last().title, QStringLiteral("错误"));
    QCOMPARE(answerer.last().text, text);
    QVERIFY(dialog->isVisible());
    QVERIFY(button(dialog, "regsubButton")->isEnabled());
    // For example, 8 requests before the click and 9 after means exactly one request went out.
    QCOMPARE(requestCount() - before, sent ? 1 : 0);
}

void DialogRegisterTest::leavingBringsTheLoginWindowBack_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("back button") << "cannelButton";
    QTest::newRow("title-bar close") << "close";
    QTest::newRow("Escape") << "escape";
}

void DialogRegisterTest::leavingBringsTheLoginWindowBack()
{
    QFETCH(QString, way);
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    QPointer<DialogRegister> dialog = openDialog(window);
    QSignalSpy canceled(dialog.data(), &DialogRegister::registerCanceled);
    QSignalSpy panelCanceled(window.window.data(), &LoginWindow::registerCanceled);

    // The three rows close the dialog by its back button, by close() as the title bar would, or by
    // Escape.
    if (way == QStringLiteral("cannelButton"))
        button(dialog, "cannelButton")->click();
    else if (way == QStringLiteral("close"))
        dialog->close();
    else
        QTest::keyClick(dialog.data(), Qt::Key_Escape);
    // Read without waiting, so the cancellation has to be signalled during the click, close or key
    // press itself.
    QCOMPARE(canceled.count(), 1);
    QTRY_VERIFY(!dialog);
    QVERIFY(window->isVisible());
    // Opened from the login window, a cancel is not passed on as the panel's cancellation, and the
    // app still quits when its last window closes.
    QCOMPARE(panelCanceled.count(), 0);
    QVERIFY(QApplication::quitOnLastWindowClosed());
}

void DialogRegisterTest::cancelOpenedForThePanelIsReported()
{
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    QSignalSpy panelCanceled(window.window.data(), &LoginWindow::registerCanceled);
    // Opens the dialog directly rather than through the register button, in the mode the main
    // panel uses.
    window->registerFromPanel();
    QPointer<DialogRegister> dialog = window->findChild<DialogRegister *>();
    QVERIFY(dialog);

    button(dialog, "cannelButton")->click();
    QCOMPARE(panelCanceled.count(), 1);
    QVERIFY(!window->isVisible());
    // In this mode the login window stays hidden and quitting on the last closed window is turned
    // off, so the app keeps running with no window shown.
    QVERIFY(!QApplication::quitOnLastWindowClosed());
    QTRY_VERIFY(!dialog);
}

void DialogRegisterTest::failedAutomaticLoginShowsTheLoginWindowAgain()
{
    // Only the login path fails with 503, so the registration itself succeeds and the automatic
    // sign-in that follows it fails.
    QVERIFY(m_service.control({{QStringLiteral("fail_status"), 503},
                               {QStringLiteral("fail_paths"), QJsonArray{QStringLiteral("/clients/app/login")}}}));
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    DialogRegister *dialog = openDialog(window);
    fillDialog(dialog, newAddress(), QStringLiteral("new password"));

    button(dialog, "regsubButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 1, 15000);
    QCOMPARE(answerer.last().text, QStringLiteral("\n登录失败:  HTTP 503  503\t\n"));
    QVERIFY(window->isVisible());
    QVERIFY(loginWindowReady(window));
}

// A registration carries no session; a refused-token code is a refusal like any other and
// leaves the button usable.
void DialogRegisterTest::refusedTokenKeepsTheDialogOpen()
{
    // The canned server answers the register request with code 4004, so no demo service is
    // involved in this test.
    CannedHttpServer canned;
    QVERIFY(canned.start());
    startFreshAt(canned, {"/clients/"});
    canned.enqueue(QStringLiteral("/clients/app/register"), CannedAnswer::json(jsonBody({{"code", 4004}})));
    ModalAnswerer answerer;
    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    DialogRegister *dialog = openDialog(window);
    fillDialog(dialog, newAddress(), QStringLiteral("new password"));

    button(dialog, "regsubButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 1, 15000);
    QCOMPARE(answerer.last().text, QStringLiteral("\n注册失败: (4004) \t\n"));
    QVERIFY(dialog->isVisible());
    // Polled, because the button may come back to life a moment after the message box has been
    // answered.
    QTRY_VERIFY(button(dialog, "regsubButton")->isEnabled());
}

WINDOW_TEST_MAIN(DialogRegisterTest)
#include "tst_registerdialog.moc"
