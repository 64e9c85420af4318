#pragma once

#include <QObject>
#include <QString>

class PasswordKeyring;
class QCheckBox;
class QLineEdit;
class QWidget;

// The e-mail address and password the login form remembers between runs: the address
// and the remember box in the settings, the password in the desktop keyring. Where no
// keyring answers, `note` is shown and nothing but the address is kept.
class RememberedLogin : public QObject
{
    Q_OBJECT

public:
    RememberedLogin(QLineEdit *email, QLineEdit *password, QCheckBox *rememberBox, QWidget *note,
                    QObject *parent);

    // Fills the form from what was remembered; the password may follow from the keyring.
    void load();
    // After a sign-in: keeps the form's address and password when the box is ticked,
    // forgets both otherwise.
    void storeForm();
    // The remember box was ticked (state > 0) or unticked by the user.
    void rememberBoxChanged(int state);

private:
    void onPasswordRead(const QString &password);
    void onKeyringUnavailable();

    QLineEdit *m_email;
    QLineEdit *m_password;
    QCheckBox *m_rememberBox;
    QWidget *m_note;
    PasswordKeyring *m_keyring;
    bool m_fillPassword = false;
};
