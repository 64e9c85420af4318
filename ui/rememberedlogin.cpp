#include "ui/rememberedlogin.h"

#include "service/session.h"
#include "service/settings.h"
#include "service/passwordkeyring.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QSettings>
#include <QSignalBlocker>

namespace {

const QString kUserNameKey = QStringLiteral("userName");
const QString kLegacyPasswordKey = QStringLiteral("UA");
const QString kRememberKey = QStringLiteral("remember_password");

} // namespace

RememberedLogin::RememberedLogin(QLineEdit *email, QLineEdit *password, QCheckBox *rememberBox, QWidget *note,
                                 QObject *parent)
    : QObject(parent)
    , m_email(email)
    , m_password(password)
    , m_rememberBox(rememberBox)
    , m_note(note)
    , m_keyring(new PasswordKeyring(this))
{
    connect(m_keyring, &PasswordKeyring::passwordRead, this, &RememberedLogin::onPasswordRead);
    connect(m_keyring, &PasswordKeyring::keyringUnavailable, this, &RememberedLogin::onKeyringUnavailable);
    m_note->hide();
}

void RememberedLogin::load()
{
    m_email->setText(settingString(kUserNameKey));
    const bool remember = settingInt(kRememberKey) == 1;
    {
        const QSignalBlocker blocker(m_rememberBox);
        m_rememberBox->setChecked(remember);
    }

    // Older installations kept the password as Base64 in the settings file: take it
    // out once and move it into the keyring.
    const QString legacy = settingString(kLegacyPasswordKey);
    if (applicationSettings().contains(kLegacyPasswordKey)) {
        applicationSettings().remove(kLegacyPasswordKey);
        applicationSettings().sync();
    }
    if (!remember)
        return;
    if (!legacy.isEmpty()) {
        const QString password = fromBase64Text(legacy);
        m_password->setText(password);
        m_keyring->store(password);
        return;
    }
    m_fillPassword = true;
    m_keyring->read();
}

void RememberedLogin::onPasswordRead(const QString &password)
{
    // Only the read made by load() fills the field, and never over what the user typed
    // in the meantime.
    if (!m_fillPassword)
        return;
    m_fillPassword = false;
    if (m_rememberBox->isChecked() && m_password->text().isEmpty())
        m_password->setText(password);
}

void RememberedLogin::onKeyringUnavailable()
{
    m_fillPassword = false;
    m_note->show();
}

void RememberedLogin::storeForm()
{
    const QString userName = m_email->text();
    if (m_rememberBox->isChecked() && !userName.isEmpty()) {
        setSettingString(kUserNameKey, userName);
        setSettingInt(kRememberKey, 1);
        m_keyring->store(m_password->text());
    } else {
        setSettingString(kUserNameKey, QString());
        setSettingInt(kRememberKey, 0);
        m_keyring->forget();
    }
}

void RememberedLogin::rememberBoxChanged(int state)
{
    setSettingInt(kRememberKey, state > 0 ? 1 : 0);
    // Ticking the box is the moment to learn whether anything can be remembered here.
    if (state > 0 && m_note->isHidden())
        m_keyring->read();
}
