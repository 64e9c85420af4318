#pragma once

#include "proxy/node.h"
#include "proxy/proxyhelper.h"
#include "ui/accountview.h"
#include "ui/connectionview.h"
#include "ui/menuupdatecheck.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>

class AccountRefresh;
class CloseToTray;
class NewsFeed;
class PurchaseOpener;
class RecoveryPresenter;
class SignInWindow;
class NodeSelection;
class TerminalProxyAdvice;
class TrayHolder;

namespace Ui {
class MainPanel;
}

// The main window and the owner of everything a signed-in session needs: the connection
// engine, the tray icon, the API clients of its own requests and, while nobody is signed
// in, the login window. One panel lives from start-up to exit; signing out and in again
// reuses it. It runs the course of a session and the node list itself, and hands the rest
// to small helpers it owns: the account sidebar and its refresh, the update check, the
// purchase window, the login window, the news line and closing to the tray.
class MainPanel : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainPanel(QWidget *parent = nullptr);
    // For callers that run the engine against other nodes, ports or probe endpoints.
    explicit MainPanel(const ProxyHelper::Options &engineOptions, QWidget *parent = nullptr);
    ~MainPanel() override;

    // Shows the login window while nobody is signed in, the panel otherwise.
    void startSession();

    ProxyHelper *engine() const { return m_engine; }
    QWidget *loginWindow() const;
    TrayHolder *tray() const;
    // The update check in progress, if any.
    UpdateChecker *updateChecker() const { return m_updateCheck->checker(); }
    // Deadline of each request of later update checks; ten seconds unless changed.
    void setUpdateCheckTimeout(int milliseconds) { m_updateCheck->setTimeout(milliseconds); }
    // The site every update check asks last; the service's public website unless changed
    // (tests keep their checks on this machine).
    void setBuiltInSite(const QString &site) { m_updateCheck->setBuiltInSite(site); }
    // The announcement ticker's timer, 0 while it is stopped.
    int tickerTimerId() const { return m_tickerTimer; }
    // The node the panel last selected or connected to; empty before a session.
    const Node &currentNode() const;
    // Picks the listed node `id` in the node selector as a click would; false when the
    // selector does not list it.
    bool selectNode(int id);

signals:
    void wantRegisterSignal();
    void closePriceListWindow();
    void connectionStatusChanged(bool toggle);
    // A connect request was refused, or the engine failed: the text of the box that
    // tells the user, sent before the box opens.
    void connectionWarning(const QString &message);

public slots:
    void on_charge_button_clicked();
    void on_menu_relogin_triggered();
    void on_menu_exit_triggered();
    void on_menu_buy_vip_triggered();
    void on_menu_feedback_triggered();
    void on_menu_go_web_triggered();
    void on_menu_check_update_triggered();
    void on_menu_about_triggered();
    void reloginForTokenInvalid();
    void on_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason);

    void on_service_button_clicked();
    void on_node_selector_currentIndexChanged(int index);

    void on_news_button_clicked();
    void getNewsRespons(QJsonObject returnJson, int returnCode);

protected:
    void closeEvent(QCloseEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void ensureEngine();
    void setupSession();
    void createTray();
    void returnFromRegistration();

    void showUserInfo();
    void refreshUserInfo();
    void forgetAccount();

    void onEngineStateChanged(ProxyHelper::State state);
    void onEngineError(const QString &message);
    void warnAboutConnection(const QString &title, const QString &message);
    void showConnectionState(bool online);
    void toggleCoreLogLevel();

    void startTicker();
    void stopTicker();

    void openServiceUrl(const QString &url);

    Ui::MainPanel *ui;
    ProxyHelper::Options m_engineOptions;
    // The note about programs that ignore the system proxy, and the terminal lines.
    TerminalProxyAdvice *m_terminalProxy = nullptr;
    // What the panel says while the engine repairs a lost connection.
    RecoveryPresenter *m_recovery = nullptr;
    QPointer<ProxyHelper> m_engine;
    SignInWindow *m_signIn = nullptr;
    AccountView m_accountView;
    ConnectionView m_connectionView;
    AccountRefresh *m_accountRefresh = nullptr;
    MenuUpdateCheck *m_updateCheck = nullptr;
    PurchaseOpener *m_purchase = nullptr;
    // A refused session is being ended: its box is open.
    bool m_signingOutForToken = false;
    QPointer<TrayHolder> m_tray;
    CloseToTray *m_closeToTray = nullptr;

    int m_coreLogLevel = 0;
    // The node selector's list and choice.
    NodeSelection *m_nodeSelection = nullptr;

    NewsFeed *m_news = nullptr;
    int m_tickerTimer = 0;
};
