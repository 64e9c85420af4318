#include "app/windowsystem.h"
#include "service/demoserviceprocess.h"
#include "support/testenvironment.h"
#include "service/passwordkeyring.h"
#include "ui/support/accountwindows.h"
#include "ui/support/modalanswerer.h"

#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kDemoEmail = QStringLiteral("demo@example.com");
const QString kDemoPassword = QStringLiteral("demo1234");

// Without a keyring the run sets BRALLENVOX_TEST_NO_KEYRING and points the session
// bus nowhere; with one, a private gnome-keyring-daemon answers (with-secret-service.sh).
bool keyringExpected()
{
    return qEnvironmentVariableIsEmpty("BRALLENVOX_TEST_NO_KEYRING");
}

QString keyringPassword()
{
    PasswordKeyring keyring;
    QSignalSpy read(&keyring, &PasswordKeyring::passwordRead);
    keyring.read();
    if (!read.wait(10000))
        return QStringLiteral("<no answer>");
    return read.first().at(0).toString();
}

QByteArray settingsFileContent()
{
    applicationSettings().sync();
    QFile file(applicationSettings().fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The remembered password lives in the desktop keyring: stored on a successful login
// with the box ticked, filled in at the next start, moved out of an old settings file,
// and simply not remembered (with a calm note) where there is no keyring. The run with a
// keyring and the run without one are separate classes, so that neither reports cases
// it cannot run as skipped.
class RememberedPasswordTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

protected:
    void signIn(LoginWindowHandle &window, bool remember);

    QTemporaryDir m_home;
    DemoServiceProcess m_service;
};

class WithKeyringTest : public RememberedPasswordTest
{
    Q_OBJECT

private slots:
    void loginStoresThePasswordInTheKeyring();
    void untickedLoginForgetsIt();
    void movesAnOldSettingsPasswordIntoTheKeyring();
};

class WithoutKeyringTest : public RememberedPasswordTest
{
    Q_OBJECT

private slots:
    void withoutKeyringNothingIsRemembered();
};

void RememberedPasswordTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QString error;
    QVERIFY2(m_service.start({}, &error), qPrintable(error));
}

void RememberedPasswordTest::init()
{
    startFresh({m_service.baseUrl()});
}

void RememberedPasswordTest::signIn(LoginWindowHandle &window, bool remember)
{
    QVERIFY(window.waitUntilReady());
    window.fill(kDemoEmail, kDemoPassword);
    child<QCheckBox>(window, "remember_check_box")->setChecked(remember);
    QCOMPARE(settingInt(QStringLiteral("remember_password")), remember ? 1 : 0);
    auto *keyring = window->findChild<PasswordKeyring *>();
    QSignalSpy stored(keyring, &PasswordKeyring::storeFinished);
    QSignalSpy forgotten(keyring, &PasswordKeyring::forgetFinished);
    QSignalSpy succeeded(window.window.data(), &LoginWindow::loginSucceed);
    button(window, "login_button")->click();
    QVERIFY(succeeded.wait(15000));
    if (remember)
        QTRY_COMPARE_WITH_TIMEOUT(stored.count(), 1, 10000);
    else
        QTRY_COMPARE_WITH_TIMEOUT(forgotten.count(), 1, 10000);
}

void WithKeyringTest::loginStoresThePasswordInTheKeyring()
{
    ModalAnswerer answerer;
    {
        LoginWindowHandle window;
        signIn(window, true);
    }
    QCOMPARE(keyringPassword(), kDemoPassword);
    QCOMPARE(settingString(QStringLiteral("userName")), kDemoEmail);
    QCOMPARE(settingInt(QStringLiteral("remember_password")), 1);
    const QByteArray settings = settingsFileContent();
    QVERIFY(!settings.contains(kDemoPassword.toUtf8()));
    QVERIFY(!settings.contains(kDemoPassword.toUtf8().toBase64()));
    QVERIFY(!settings.contains("UA"));

    // The next window fills both fields once the keyring answered.
    resetSession();
    LoginWindowHandle next;
    QCOMPARE(lineEdit(next, "input_uname")->text(), kDemoEmail);
    QVERIFY(child<QCheckBox>(next, "remember_check_box")->isChecked());
    QTRY_COMPARE_WITH_TIMEOUT(lineEdit(next, "input_upass")->text(), kDemoPassword, 10000);
    QVERIFY(child<QLabel>(next, "remember_note")->isHidden());
    QCOMPARE(answerer.answeredCount(), 0);
}

void WithKeyringTest::untickedLoginForgetsIt()
{
    {
        LoginWindowHandle window;
        signIn(window, true);
    }
    QCOMPARE(keyringPassword(), kDemoPassword);
    resetSession();
    {
        LoginWindowHandle window;
        signIn(window, false);
    }
    QCOMPARE(keyringPassword(), QString());
    QCOMPARE(settingString(QStringLiteral("userName")), QString());
    QCOMPARE(settingInt(QStringLiteral("remember_password")), 0);

    resetSession();
    LoginWindowHandle next;
    QVERIFY(!child<QCheckBox>(next, "remember_check_box")->isChecked());
    QCOMPARE(lineEdit(next, "input_upass")->text(), QString());
}

void WithKeyringTest::movesAnOldSettingsPasswordIntoTheKeyring()
{
    const QString password = QStringLiteral("旧密码 old");
    setSettingString(QStringLiteral("userName"), kDemoEmail);
    setSettingString(QStringLiteral("UA"), toBase64Text(password));
    setSettingInt(QStringLiteral("remember_password"), 1);

    LoginWindowHandle window;
    QSignalSpy stored(window->findChild<PasswordKeyring *>(), &PasswordKeyring::storeFinished);
    QCOMPARE(lineEdit(window, "input_upass")->text(), password);
    QVERIFY(!settingsFileContent().contains("UA"));
    QVERIFY(stored.wait(10000));
    QCOMPARE(stored.first().at(0).toBool(), true);
    QCOMPARE(keyringPassword(), password);
}

void WithoutKeyringTest::withoutKeyringNothingIsRemembered()
{
    ModalAnswerer answerer;
    setSettingString(QStringLiteral("userName"), kDemoEmail);
    setSettingString(QStringLiteral("UA"), toBase64Text(kDemoPassword));
    setSettingInt(QStringLiteral("remember_password"), 1);

    {
        // The old password still serves this start, but leaves the settings file.
        LoginWindowHandle window;
        QCOMPARE(lineEdit(window, "input_upass")->text(), kDemoPassword);
        QVERIFY(!settingsFileContent().contains("UA"));
        QTRY_VERIFY_WITH_TIMEOUT(!child<QLabel>(window, "remember_note")->isHidden(), 10000);
        QVERIFY(window.waitUntilReady());
    }
    {
        LoginWindowHandle window;
        QVERIFY(child<QCheckBox>(window, "remember_check_box")->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(!child<QLabel>(window, "remember_note")->isHidden(), 10000);
        QCOMPARE(lineEdit(window, "input_upass")->text(), QString());
        signIn(window, true);
    }
    QVERIFY(!settingsFileContent().contains(kDemoPassword.toUtf8()));
    QVERIFY(!settingsFileContent().contains(kDemoPassword.toUtf8().toBase64()));
    // A note beside the box, never a message box.
    QCOMPARE(answerer.answeredCount(), 0);
}

// WINDOW_TEST_MAIN, with the class chosen by the run: a private keyring
// (with-secret-service.sh), or none (BRALLENVOX_TEST_NO_KEYRING, the bus pointing nowhere).
int main(int argc, char *argv[])
{
    prepareWindowSystem();
    QApplication application(argc, argv);
    application.setAttribute(Qt::AA_Use96Dpi, true);
    QTEST_SET_MAIN_SOURCE_PATH
    if (keyringExpected()) {
        WithKeyringTest test;
        return QTest::qExec(&test, argc, argv);
    }
    WithoutKeyringTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_rememberedpassword.moc"
