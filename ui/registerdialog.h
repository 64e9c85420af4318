#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QString>

#include <memory>

class BoxQueue;

namespace Ui {
class DialogRegister;
}

// Creates an account with an e-mail address and a password. On success it hands both
// to its opener through registerSucceed() and goes away; closing it in any way emits
// registerCanceled(). Deletes itself when closed.
class DialogRegister : public QDialog
{
    Q_OBJECT

public:
    explicit DialogRegister(QWidget *parent = nullptr);
    ~DialogRegister() override;

signals:
    void registerSucceed(const QString &userName, const QString &userPassword);
    void registerCanceled();

public slots:
    // Escape would otherwise hide the dialog without a close event, leaving the
    // opener waiting for registerCanceled().
    void reject() override;

private slots:
    void on_cannelButton_clicked();
    void on_regsubButton_clicked();
    void regRespons(const QJsonObject &returnJson, int returnCode);

protected:
    void moveEvent(QMoveEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    std::unique_ptr<Ui::DialogRegister> ui;
    BoxQueue *m_messages = nullptr;
    QString m_email;
    QString m_password;
};
