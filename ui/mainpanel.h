#pragma once

#include "proxy/node.h"
#include "proxy/proxyhelper.h"
#include "service/sitelist.h"
#include "service/updatechecker.h"
#include "ui/newsticker.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>

class HttpUtils;
class LoginWindow;
class NodeSelection;
class TerminalProxyAdvice;
class TrayHolder;

namespace Ui {
class MainPanel;
}

// The main window and the owner of everything a signed-in session needs: the connection
// engine, the tray icon, the API clients of its own requests and, while nobody is signed
// in, the login window. One panel lives from start-up to exit; signing out and in again
// reuses it.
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
    UpdateChecker *updateChecker() const { return m_updateChecker; }
    // Deadline of each request of later update checks; ten seconds unless changed.
    void setUpdateCheckTimeout(int milliseconds) { m_updateCheckTimeoutMs = milliseconds; }
    // The site every update check asks last; the service's public website unless changed
    // (tests keep their checks on this machine).
    void setBuiltInSite(const QString &site) { m_builtInSite = site; }
    // The announcement ticker's timer, 0 while it is stopped.
    int tickerTimerId() const { return m_tickerTimer; }
    // The node the panel last selected or connected to; empty before a session.
    const Node &currentNode() const;
    // Picks the listed node `id` in the node selector as a click would; false when the
    // selector does not list it.
    bool selectNode(int id);

signals:
    // The window a second start of the program should bring to the front: the login
    // window while nobody is signed in, the panel otherwise.
    void currentWindowChanged(QWidget *window);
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
    void showLoginWindow();
    void makeCurrentWindow(QWidget *window);
    void returnFromRegistration();

    void showUserInfo();
    void refreshUserInfo();
    void userInfoRespons(const QJsonObject &returnJson, int returnCode);
    void userInfoTokenInvalid();
    void dropUserInfoClient();
    void forgetAccount();
    void clearAccountView();

    void onEngineStateChanged(ProxyHelper::State state);
    void onEngineError(const QString &message);
    void warnAboutConnection(const QString &title, const QString &message);
    void showConnectionState(bool online);
    void toggleCoreLogLevel();

    void openPriceListWindow();
    void setDimOverlay(bool shown);
    void removeDimOverlay();

    void updateCheckCompleted(const UpdateResult &result);

    void requestAnnouncements();
    void dropAnnouncementClient();
    void startTicker();
    void stopTicker();
    void advanceTicker();

    void showCloseNotice(bool minimised);
    void openServiceUrl(const QString &url);

    Ui::MainPanel *ui;
    ProxyHelper::Options m_engineOptions;
    // The note about programs that ignore the system proxy, and the terminal lines.
    TerminalProxyAdvice *m_terminalProxy = nullptr;
    QPointer<ProxyHelper> m_engine;
    QPointer<LoginWindow> m_loginWindow;
    QPointer<QWidget> m_dimOverlay;
    // The update checker lives here while a check runs.
    QPointer<UpdateChecker> m_updateChecker;
    int m_updateCheckTimeoutMs = UpdateCheckerConfig().timeoutMs;
    QString m_builtInSite = QString::fromLatin1(kBuiltInWebsiteUrl);
    QPointer<HttpUtils> m_userInfoClient;
    bool m_refreshPending = false;
    // A refused session is being ended: its box is open.
    bool m_signingOutForToken = false;
    QPointer<TrayHolder> m_tray;
    bool m_closeNoticeShown = false;

    int m_coreLogLevel = 0;
    // The node selector's list and choice.
    NodeSelection *m_nodeSelection = nullptr;

    QPointer<HttpUtils> m_announcementClient;
    NewsTicker m_ticker;
    int m_tickerTimer = 0;
};
