#pragma once

#include <QObject>
#include <QPointer>

class LoginWindow;
class QWidget;

// The login window the panel opens: while nobody is signed in, and for the registration
// a session without an account goes through before it can buy. A top-level window
// without parent that lives only while one of the two lasts.
class SignInWindow : public QObject
{
    Q_OBJECT

public:
    // `panel` owns this object and gives the login window its place.
    explicit SignInWindow(QWidget *panel);

    LoginWindow *window() const;
    bool isShown() const;

    // Nobody is signed in: shows the login window where the panel is, or was last.
    void showLogin();
    // Makes the login window current in place of the panel, for openRegistration().
    void prepareRegistration();
    // Lets the login window go once the panel is back.
    void dismiss();

public slots:
    void openRegistration();

signals:
    void signedIn();
    // The login window shown by showLogin() was closed.
    void closed();
    // The registration was left without an account.
    void registrationCanceled();

private:
    void create();

    QWidget *m_panel;
    QPointer<LoginWindow> m_window;
};
