/*
 * Creates the login window on the heap; closing it quits the application, and a successful sign-in
 * logs an event and closes it.
 */
#include "app/firstwindow.h"

#include "log/eventlog.h"
#include "ui/loginwindow.h"

#include <QCoreApplication>

void openFirstWindow()
{
    auto *login = new LoginWindow; // deletes itself when closed
    QObject::connect(login, &LoginWindow::loginWindowClosed, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    QObject::connect(login, &LoginWindow::loginSucceed, login, [login] {
        logEvent(QStringLiteral("login_succeeded"));
        login->close();
    });
    login->show();
}
