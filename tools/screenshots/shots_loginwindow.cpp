#include "service/session.h"
#include "service/settings.h"
#include "tools/screenshots/shotregistry.h"
#include "tools/screenshots/shotsession.h"
#include "ui/loginwindow.h"
#include "ui/registerdialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopedPointer>
#include <QTcpServer>
#include <QTest>

namespace {

// A website that takes the connection and never answers keeps discovery busy for as long
// as a picture takes.
QString silentSite(QTcpServer &server)
{
    server.listen(QHostAddress::LocalHost, 0);
    return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
}

QString refusingSite()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); // closed on return
}

void useSites(const QString &site)
{
    resetSession();
    setSettingString(QStringLiteral("checkBaseUrl"), site);
}

// The login window while discovery runs, ready with a remembered address, with the note
// that no keyring can keep the password, the retry box after every site failed, and the
// registration dialog.
void shootLoginWindow(ShotSession &session)
{
    QTcpServer silent;
    useSites(silentSite(silent));
    QScopedPointer<LoginWindow> busy(new LoginWindow);
    session.capture(busy.data(), QStringLiteral("login-window-busy"));
    busy->hide();
    busy.reset();

    resetSession();
    setApiBaseUrl(QStringLiteral("http://127.0.0.1:1/clients/"));
    setSettingString(QStringLiteral("userName"), QStringLiteral("demo@example.com"));
    QScopedPointer<LoginWindow> ready(new LoginWindow);
    session.capture(ready.data(), QStringLiteral("login-window-ready"));

    // The keyring is asked on a bus that is not there.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    auto *note = ready->findChild<QLabel *>(QStringLiteral("remember_note"));
    ready->findChild<QCheckBox *>(QStringLiteral("remember_check_box"))->setChecked(true);
    if (QTest::qWaitFor([note] { return note->isVisible(); }, 10000))
        session.capture(ready.data(), QStringLiteral("login-window-no-keyring"));

    ready->findChild<QPushButton *>(QStringLiteral("register_button"))->click();
    if (auto *dialog = ready->findChild<DialogRegister *>()) {
        session.capture(dialog, QStringLiteral("register-dialog"));
        dialog->findChild<QLineEdit *>(QStringLiteral("r_uname"))->setText(QStringLiteral("new@example.com"));
        dialog->findChild<QLineEdit *>(QStringLiteral("r_upass"))->setText(QStringLiteral("secret"));
        dialog->findChild<QPushButton *>(QStringLiteral("regsubButton"))->setEnabled(false);
        session.capture(dialog, QStringLiteral("register-dialog-sending"));
        dialog->hide();
    }
    ready->hide();
    ready.reset();

    useSites(refusingSite());
    session.captureModal(QStringLiteral("login-discovery-retry-box"), [] {
        QPointer<LoginWindow> failing = new LoginWindow; // closed by "退出", deletes itself
        failing->show();
        if (!QTest::qWaitFor([&failing] { return !failing; }, 15000))
            failing->close();
        delete failing.data();
    });
}

const ShotRegistration registration("login-window", &shootLoginWindow);

} // namespace
