#pragma once

#include "service/cannedhttpserver.h"
#include "service/entrydocument.h"
#include "service/session.h"
#include "service/settings.h"
#include "ui/loginwindow.h"
#include "ui/mainpanel.h"

#include <QApplication>
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <memory>

// Helpers for the tests of the login window and the registration dialog.

template <typename Widget>
Widget *child(QObject *parent, const char *objectName)
{
    return parent->findChild<Widget *>(QString::fromLatin1(objectName));
}

inline QPushButton *button(QObject *window, const char *objectName)
{
    return child<QPushButton>(window, objectName);
}

inline QLineEdit *lineEdit(QObject *window, const char *objectName)
{
    return child<QLineEdit>(window, objectName);
}

// Signs the demo account in through the panel's login window, as a user would: waits for
// the window to take input, types the account and clicks. The caller checks
// QTest::currentTestFailed() afterwards.
inline void signInThroughLoginWindow(MainPanel *panel)
{
    QTRY_VERIFY_WITH_TIMEOUT(panel->loginWindow() && panel->loginWindow()->isVisible(), 10000);
    auto *login = qobject_cast<LoginWindow *>(panel->loginWindow());
    QVERIFY(login);
    QTRY_VERIFY_WITH_TIMEOUT(button(login, "login_button")->isEnabled(), 15000);
    lineEdit(login, "input_uname")->setText(QStringLiteral("demo@example.com"));
    lineEdit(login, "input_upass")->setText(QStringLiteral("demo1234"));
    QTest::mouseClick(button(login, "login_button"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible(), 15000);
    QTRY_VERIFY(!panel->loginWindow());
}

// Discovery is over and the window takes input: login_button enabled as "登　录".
inline bool loginWindowReady(LoginWindow *window)
{
    QPushButton *login = button(window, "login_button");
    return login->isEnabled() && login->text() == QStringLiteral("登\u3000录");
}

// Every window test starts from an empty session and settings pointing discovery at
// `sites`.
inline void startFresh(const QStringList &sites)
{
    resetSession();
    QApplication::setQuitOnLastWindowClosed(true);
    applicationSettings().clear();
    applicationSettings().setValue(QStringLiteral("checkBaseUrl"), sites.join(QLatin1Char(',')));
    applicationSettings().sync();
}

// Every window test starts from an empty session, with discovery pointed at `canned`,
// whose entry document names `gatewayPaths` (paths on `canned`, such as "/clients/");
// a held document waits for canned.release() of its path.
inline const QString kEntryDocumentPath = QStringLiteral("/7kglwio6/v6.html");
inline void startFreshAt(CannedHttpServer &canned, const QStringList &gatewayPaths, bool holdDocument = false)
{
    QJsonArray gateways;
    for (const QString &path : gatewayPaths)
        gateways.append(canned.url(path));
    CannedAnswer document =
        CannedAnswer::text(encodeEntryDocument({{QStringLiteral("api_gateway"), gateways}}).toLatin1());
    if (holdDocument)
        document.kind = CannedAnswer::Kind::Held;
    canned.enqueue(kEntryDocumentPath, document);
    startFresh({canned.url(QString())});
}

inline QByteArray jsonBody(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// An answer held back until the test releases its path, with any HTTP status.
inline CannedAnswer heldAnswer(const QJsonObject &body, int status = 200)
{
    return {CannedAnswer::Kind::Held, status, jsonBody(body), QByteArrayLiteral("application/json")};
}

// A shown login window that is deleted with the owner unless it closed itself first.
struct LoginWindowHandle
{
    QPointer<LoginWindow> window;

    LoginWindowHandle()
        : window(new LoginWindow)
    {
        window->show();
    }
    ~LoginWindowHandle() { delete window.data(); }
    LoginWindowHandle(const LoginWindowHandle &) = delete;
    LoginWindowHandle &operator=(const LoginWindowHandle &) = delete;

    LoginWindow *operator->() const { return window.data(); }
    operator LoginWindow *() const { return window.data(); }

    bool waitUntilReady(int timeoutMs = 15000)
    {
        return QTest::qWaitFor([this] { return window && loginWindowReady(window); }, timeoutMs);
    }

    void fill(const QString &email, const QString &password)
    {
        lineEdit(window, "input_uname")->setText(email);
        lineEdit(window, "input_upass")->setText(password);
    }
};
