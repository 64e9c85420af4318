#pragma once

#include "service/gatewaydiscovery.h"
#include "service/loginfailover.h"

#include <QJsonObject>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

class DialogDownload;
class HttpUtils;
class BoxQueue;
class RememberedLogin;
struct UpdateResult;
class QTimer;

namespace Ui {
class LoginWindow;
}

// The first window: finds the service's API gateway on the website (entry document),
// then signs the user in with e-mail and password, a free trial, a password-reset mail
// or a new account. A successful sign-in fills the session, emits loginSucceed() and
// hides the window; closing it emits loginWindowClosed(). Deletes itself when closed.
class LoginWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit LoginWindow(QWidget *parent = nullptr);
    ~LoginWindow() override;

signals:
    void loginSucceed();
    void registerCanceled();
    void loginWindowClosed();

public slots:
    // Opens the registration dialog for the main panel; cancelling it then emits
    // registerCanceled() instead of bringing this window back.
    void registerFromPanel();

private slots:
    void on_remember_check_box_stateChanged(int arg1);
    void on_login_button_clicked();
    void on_try_free_button_clicked();
    void on_forget_button_clicked();
    void on_register_button_clicked();
    void getGateWayResult(const QJsonObject &returnJson, int returnCode);
    void loginRespons(const QJsonObject &returnJson, int returnCode);
    void registerToLogin(const QString &userName, const QString &password);
    void onRegCanceled();
    void forgetRespons(const QJsonObject &returnJson, int returnCode);

protected:
    void moveEvent(QMoveEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void setReadyState();
    void setBusyState();
    void setLoginBusyState();
    void onReturnPressed();
    // Routes every outcome of a request to `slot`: a token refusal the client could not
    // settle arrives as the service's refusal code, so no button waits for an answer
    // that never comes.
    void watch(HttpUtils *client, void (LoginWindow::*slot)(const QJsonObject &, int));

    void startDiscovery();
    void followDiscovery(const GatewayDiscovery::Step &step);
    void fetchEntryDocument(const QString &url);
    void adoptEntryDocument(const QJsonObject &document, const QString &documentText);
    void offerDiscoveryRetry(int code, const QString &message);

    void sendLoginRequest();
    void showLoginFailure(const QJsonObject &returnJson, int returnCode);
    void showAgain();

    void openRegisterDialog();

    DialogDownload *downloadDialog();
    void showProgramFileDialog();
    void showUpdateNotice(const UpdateResult &update);

    std::unique_ptr<Ui::LoginWindow> ui;
    BoxQueue *m_messages = nullptr;
    QPointer<DialogDownload> m_downloadDialog;
    RememberedLogin *m_remembered = nullptr;
    bool m_fromPanel = false;

    // The entry-document fetch and the login-type request in flight; at most one each.
    QPointer<HttpUtils> m_discoveryClient;
    QPointer<HttpUtils> m_loginClient;

    GatewayDiscovery m_discovery;
    LoginFailover m_failover;
    QString m_lastEmail;
    QString m_lastPassword;

    QTimer *m_forgetButtonTimer = nullptr;
    QTimer *m_resetCooldownTimer = nullptr;
};
