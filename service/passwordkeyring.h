#pragma once

#include <QObject>
#include <QString>

// The remembered login password, kept in the desktop's keyring (the Secret Service)
// and never in the settings file. Every operation is asynchronous and answers with a
// signal; a keyring that is missing, locked or refuses access is reported once per
// operation through keyringUnavailable().
class PasswordKeyring : public QObject
{
    Q_OBJECT

public:
    explicit PasswordKeyring(QObject *parent = nullptr);

    // Answers with passwordRead() ("" when nothing is stored) or keyringUnavailable().
    void read();
    // Answers with storeFinished() and, on failure, keyringUnavailable() first.
    void store(const QString &password);
    // Removes the stored password; answers with forgetFinished().
    void forget();

signals:
    void passwordRead(const QString &password);
    void storeFinished(bool stored);
    void forgetFinished();
    void keyringUnavailable();
};
