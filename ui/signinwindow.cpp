/*
 * Keeps at most one parentless login window for the panel, creates it on first need and holds it
 * through a guarded pointer that reads as null once the window is deleted. Both showLogin and
 * prepareRegistration wire the window's signals through, and UniqueConnection keeps repeated calls
 * from doubling them. dismiss schedules the window's deletion.
 */
#include "ui/signinwindow.h"

#include "service/session.h"
#include "ui/currentwindow.h"
#include "ui/loginwindow.h"
#include "ui/windowplacement.h"

SignInWindow::SignInWindow(QWidget *panel)
    : QObject(panel)
    , m_panel(panel)
{
}

LoginWindow *SignInWindow::window() const
{
    return m_window;
}

bool SignInWindow::isShown() const
{
    return m_window && m_window->isVisible();
}

void SignInWindow::create()
{
    if (!m_window)
        m_window = new LoginWindow();
}

void SignInWindow::showLogin()
{
    create();
    // With the panel hidden, the place last recorded by any window is used instead.
    placeWindow(m_window.data(), m_panel->isVisible() ? m_panel->pos() : sharedWindowPosition().topLeft());
    CurrentWindow::instance()->showSignIn(m_window);
    connect(m_window, &LoginWindow::loginSucceed, this, &SignInWindow::signedIn, Qt::UniqueConnection);
    connect(m_window, &LoginWindow::loginWindowClosed, this, &SignInWindow::closed, Qt::UniqueConnection);
    m_window->show();
    m_window->activateWindow();
}

void SignInWindow::prepareRegistration()
{
    create();
    CurrentWindow::instance()->showSignIn(m_window);
    placeWindow(m_window.data(), m_panel->pos());
    connect(m_window, &LoginWindow::loginSucceed, this, &SignInWindow::signedIn, Qt::UniqueConnection);
    connect(m_window, &LoginWindow::registerCanceled, this, &SignInWindow::registrationCanceled,
            Qt::UniqueConnection);
}

void SignInWindow::openRegistration()
{
    if (m_window)
        m_window->registerFromPanel();
}

void SignInWindow::dismiss()
{
    // The deletion is deferred, so the guarded pointer goes null only once it has happened.
    if (m_window)
        m_window->deleteLater();
}
