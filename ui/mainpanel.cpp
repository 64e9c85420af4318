/*
 * Runs the main panel's share of a session. The constructor builds the helpers, wires their
 * signals to the panel and creates the engine. setupSession fills in the window and, only when
 * sessionReady() holds, creates the tray and starts the news feed, the node selector and the
 * ticker. startSession chooses between the login window and the panel by whether apiBaseUrl() is
 * set, and showUserInfo then gives one parsed node list to both the engine and the selector.
 * Signing out, from the menu or on a token refusal, undoes this in order before the login window
 * returns. Each use of m_engine goes through ensureEngine, which builds a new engine whenever the
 * QPointer is null.
 */
#include "ui/mainpanel.h"
#include "ui_mainpanel.h"

#include "log/applicationidentity.h"
#include "log/eventlog.h"
#include "proxy/node.h"
#include "service/session.h"
#include "service/settings.h"
#include "ui/accountrefresh.h"
#include "ui/closetotray.h"
#include "ui/connectionview.h"
#include "ui/currentwindow.h"
#include "ui/feedbackdialog.h"
#include "ui/loginwindow.h"
#include "ui/menuupdatecheck.h"
#include "ui/newsfeed.h"
#include "ui/nodeselection.h"
#include "ui/plainmessagebox.h"
#include "ui/purchaseopener.h"
#include "ui/recoverypresenter.h"
#include "ui/servicetext.h"
#include "ui/signinwindow.h"
#include "ui/terminalproxyadvice.h"
#include "ui/trayholder.h"
#include "ui/windowplacement.h"
#include "ui/windowstyle.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QIcon>
#include <QMessageBox>
#include <QUrl>

namespace {

// Built from the Latin-1 constant on every call and used in the title, the footer and the about
// box.
QString versionText()
{
    return QString::fromLatin1(kApplicationVersion);
}

QString applicationName()
{
    return QString::fromLatin1(kApplicationName);
}

// Every error box of the panel goes through this shorthand for a warning-type plain message box.
void warn(QWidget *parent, const QString &title, const QString &text)
{
    showPlainMessage(parent, QMessageBox::Warning, title, text);
}

} // namespace

// Delegates with default-constructed engine options, so the engine runs with whatever those
// defaults hold.
MainPanel::MainPanel(QWidget *parent)
    : MainPanel(ProxyHelper::Options(), parent)
{
}

MainPanel::MainPanel(const ProxyHelper::Options &engineOptions, QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainPanel)
    , m_engineOptions(engineOptions)
    , m_accountView(ui)
    , m_connectionView(ui)
{
    // m_accountView and m_connectionView were given ui in the initialiser list, before setupUi
    // created its widgets, so they may only keep the pointer at that point.
    ui->setupUi(this);
    applyWindowStyle(this);
    m_nodeSelection = new NodeSelection(ui->node_selector);
    m_terminalProxy = new TerminalProxyAdvice(this, m_engineOptions.localPort, m_engineOptions.manageSystemProxy);
    connect(ui->menu_copy_terminal_proxy, &QAction::triggered, m_terminalProxy, &TerminalProxyAdvice::copyShellLines);

    // A sign-in starts the session, closing the sign-in window quits the application, and a
    // cancelled registration brings the panel back.
    m_signIn = new SignInWindow(this);
    connect(m_signIn, &SignInWindow::signedIn, this, &MainPanel::startSession);
    connect(m_signIn, &SignInWindow::closed, this, &MainPanel::on_menu_exit_triggered);
    connect(m_signIn, &SignInWindow::registrationCanceled, this, &MainPanel::returnFromRegistration);
    connect(this, &MainPanel::wantRegisterSignal, m_signIn, &SignInWindow::openRegistration);

    // Refresh, purchase, news and feedback each send their token refusal to
    // reloginForTokenInvalid, which lets only the first one sign out.
    m_accountRefresh = new AccountRefresh(this);
    connect(m_accountRefresh, &AccountRefresh::refreshed, this, &MainPanel::showUserInfo);
    connect(m_accountRefresh, &AccountRefresh::tokenRefused, this, &MainPanel::reloginForTokenInvalid);

    m_updateCheck = new MenuUpdateCheck(ui->menu_check_update, this);

    m_purchase = new PurchaseOpener(this);
    connect(m_purchase, &PurchaseOpener::tokenRefused, this, &MainPanel::reloginForTokenInvalid);
    connect(m_purchase, &PurchaseOpener::paymentConfirmed, this, &MainPanel::refreshUserInfo);
    connect(this, &MainPanel::closePriceListWindow, m_purchase, &PurchaseOpener::closeRequested);

    m_news = new NewsFeed(ui->news_button, this);
    connect(m_news, &NewsFeed::tokenRefused, this, &MainPanel::reloginForTokenInvalid);

    m_closeToTray = new CloseToTray(this);

    // m_recovery must exist before ensureEngine, which attaches the engine to it. setupSession
    // comes last because it may call createTray, which connects to m_recovery.
    m_recovery = new RecoveryPresenter(ui->menu_switch_node_on_failure, m_nodeSelection, this);
    connect(m_recovery, &RecoveryPresenter::changed, this, &MainPanel::showConnectionState);
    ensureEngine();
    setupSession();
}

// The engine is told to leave its node before the panel, its parent, destroys it. The tray is
// hidden at once and deleted later by the event loop.
MainPanel::~MainPanel()
{
    if (m_engine)
        m_engine->disconnectFromNode();
    stopTicker();
    if (m_tray) {
        m_tray->hide();
        m_tray->deleteLater();
    }
    m_purchase->setDimOverlay(false);
    delete ui;
}

QWidget *MainPanel::loginWindow() const
{
    return m_signIn->window();
}

TrayHolder *MainPanel::tray() const
{
    return m_tray;
}

void MainPanel::ensureEngine()
{
    // Calling this again does nothing while m_engine is set. A new engine is parented to the panel
    // and attached to the recovery presenter, and its signals are wired before any caller can use
    // it.
    if (m_engine)
        return;
    m_engine = new ProxyHelper(m_engineOptions, this);
    m_recovery->attachEngine(m_engine);
    connect(m_engine, &ProxyHelper::stateChanged, this, &MainPanel::onEngineStateChanged);
    connect(m_engine, &ProxyHelper::errorOccurred, this, &MainPanel::onEngineError);
    // Quitting must always give the user's proxy settings back.
    connect(qApp, &QCoreApplication::aboutToQuit, m_engine, &ProxyHelper::disconnectFromNode);
}

// ---- Session ------------------------------------------------------------------------

void MainPanel::setupSession()
{
    // The window dressing runs on every call, even before sign-in; the session part below is
    // skipped until sessionReady() holds.
    setWindowTitle(applicationName() + QLatin1Char(' ') + versionText());
    // setWindowFlags replaces the whole flag set, keeping only the close-button hint. On a shown
    // window Qt hides it, and startSession shows the panel again afterwards.
    setWindowFlags(Qt::WindowCloseButtonHint);
    placeWindow(this, sharedWindowPosition().topLeft());
    ui->footer_text->setText(tr("版本 %1").arg(versionText()));
    ui->brand_title->setText(applicationName());
    if (!sessionReady())
        return;

    ensureEngine();
    // One tray per session: sign-out deletes the tray and nulls m_tray, so the next sign-in builds
    // a new one.
    if (!m_tray)
        createTray();
    m_news->restart();
    m_nodeSelection->restart();
    m_news->request();
    startTicker();
    showUserInfo();
}

// The tray sends quit and the connect toggle to the same slots as the menu and the service button,
// and follows connectionStatusChanged.
void MainPanel::createTray()
{
    m_tray = new TrayHolder(this);
    m_tray->setToolTip(applicationName());
    m_tray->attachEngine(m_engine);
    connect(this, &MainPanel::connectionStatusChanged, m_tray, &TrayHolder::connectionChanged);
    connect(m_tray, &TrayHolder::action_quit, this, &MainPanel::on_menu_exit_triggered);
    connect(m_tray, &TrayHolder::action_switch_connection, this, &MainPanel::on_service_button_clicked);
    connect(m_tray, &QSystemTrayIcon::activated, this, &MainPanel::on_activatedSysTrayIcon);
    connect(m_recovery, &RecoveryPresenter::gaveUp, m_tray, &TrayHolder::notify);
    m_tray->show();
}

void MainPanel::startSession()
{
    // An empty API base URL means nobody is signed in, so the engine is stopped and the login
    // window is shown instead of the panel.
    if (apiBaseUrl().isEmpty()) {
        ensureEngine();
        m_engine->disconnectFromNode();
        m_signIn->showLogin();
        return;
    }
    CurrentWindow::instance()->showSession(this);
    m_signIn->dismiss();

    setupSession();
    // The account is refreshed only when there is a token and a positive user id; a trial session
    // without a token skips this.
    if (!token().isEmpty() && userId() > 0)
        refreshUserInfo();

    // The panel is placed again after setupSession and then shown, along with the tray if one
    // exists.
    placeWindow(this, sharedWindowPosition().topLeft());
    show();
    activateWindow();
    if (m_tray)
        m_tray->show();
}

// ---- Account and membership ---------------------------------------------------------

void MainPanel::showUserInfo()
{
    // Missing account data stops here with a box, before the view is shown, and leaves the
    // engine's and selector's node lists as they were.
    const QString missing = AccountView::missingData();
    if (!missing.isEmpty()) {
        warn(this, tr("错误"), missing);
        return;
    }

    m_accountView.show();

    // Read once here: the engine, the selector, its choice and the connect check all use these.
    const QVector<Node> list = parseNodes(nodes());
    ensureEngine();
    m_engine->setNodes(list);
    m_nodeSelection->show(list);
}

void MainPanel::refreshUserInfo()
{
    m_accountRefresh->refresh();
}

// ---- Menu actions -------------------------------------------------------------------

void MainPanel::on_menu_exit_triggered()
{
    QCoreApplication::quit();
}

void MainPanel::on_menu_go_web_triggered()
{
    openServiceUrl(websiteProxy());
}

void MainPanel::openServiceUrl(const QString &url)
{
    // Addresses come from the service: only plain web pages are handed to the desktop.
    if (!url.isEmpty() && isWebUrl(url))
        QDesktopServices::openUrl(QUrl(url.trimmed(), QUrl::StrictMode));
}

void MainPanel::on_menu_feedback_triggered()
{
    auto *dialog = new DialogFeedback(this);
    connect(dialog, &DialogFeedback::sessionRefused, this, &MainPanel::reloginForTokenInvalid);
    dialog->show();
}

void MainPanel::on_menu_about_triggered()
{
    showPlainMessage(this, QMessageBox::Information, tr("关于"),
                     QStringLiteral("\n") + tr("当前版本: ") + applicationName() + QStringLiteral("  ")
                         + versionText() + QStringLiteral("\t\t\n"));
}

void MainPanel::on_menu_check_update_triggered()
{
    m_updateCheck->start();
}

void MainPanel::on_menu_buy_vip_triggered()
{
    on_charge_button_clicked();
}

void MainPanel::on_charge_button_clicked()
{
    if (!token().isEmpty()) {
        m_purchase->open();
        return;
    }

    // A session without a token (a free trial) registers before it can buy.
    m_signIn->prepareRegistration();
    // The signal reaches SignInWindow::openRegistration; a cancelled registration comes back
    // through returnFromRegistration.
    emit wantRegisterSignal();
    hide();
}

void MainPanel::returnFromRegistration()
{
    CurrentWindow::instance()->showSession(this);
    placeWindow(this, sharedWindowPosition().topLeft());
    show();
    m_signIn->dismiss();
}

// ---- Re-login -----------------------------------------------------------------------

void MainPanel::on_menu_relogin_triggered()
{
    // Pending update, purchase and refresh work is cancelled before the account is forgotten, so
    // no late answer reaches the next session.
    m_updateCheck->cancel();
    emit closePriceListWindow();
    m_accountRefresh->cancel();

    // The connection is shown as ended before the engine stops; showConnectionState maps an engine
    // that is still Connected to Disconnected.
    showConnectionState(false);
    ensureEngine();
    m_engine->disconnectFromNode();

    stopTicker();
    if (m_tray) {
        m_tray->hide();
        m_tray->deleteLater();
        // Nulling the pointer makes setupSession create a fresh tray on the next sign-in.
        m_tray = nullptr;
    }

    forgetAccount();
    m_signIn->showLogin();
    hide();
}

// The next account to sign in must see, use and send nothing of this one: neither its
// credentials nor its nodes, nor answers still on their way to it.
void MainPanel::forgetAccount()
{
    m_news->clear();
    clearAccount();
    ensureEngine();
    // The engine gets an empty list and the selector and recovery state are cleared, so nothing
    // can reconnect to a node of the old account.
    m_engine->setNodes({});
    m_nodeSelection->forget();
    m_recovery->clear();
    m_accountView.clear();
}

void MainPanel::reloginForTokenInvalid()
{
    // Every client with a request in flight hears the refusal: the user-info refresh, the
    // ticker, the purchase window. The first one signs out; the others arrive while its
    // box is open, or after the login window is back, and have nothing left to end.
    if (m_signingOutForToken || m_signIn->isShown())
        return;
    // The flag covers the modal box and the sign-out. A refusal that arrives while the box's event
    // loop runs returns early above, and once the login window is shown, isShown() keeps later
    // ones out.
    m_signingOutForToken = true;
    warn(this, tr("错误"), tr("您长时间未操作，请重新登录。。\t\n\n"));
    on_menu_relogin_triggered();
    m_signingOutForToken = false;
}

// ---- Window ---------------------------------------------------------------------------

void MainPanel::closeEvent(QCloseEvent *event)
{
    // CloseToTray decides from the tray, which is null after sign-out. Hide and Minimise ignore
    // the event so the panel stays alive; only Close passes it on to QMainWindow.
    switch (m_closeToTray->handleClose(m_tray)) {
    case CloseToTray::Closing::Hide:
        hide();
        event->ignore();
        return;
    case CloseToTray::Closing::Minimise:
        showMinimized();
        event->ignore();
        return;
    case CloseToTray::Closing::Close:
        break;
    }
    QMainWindow::closeEvent(event);
}

void MainPanel::on_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason)
{
    // A double click restores the panel at the shared position; a middle click toggles verbose
    // logging of the proxy core.
    if (reason == QSystemTrayIcon::DoubleClick) {
        placeWindow(this, sharedWindowPosition().topLeft());
        showNormal();
        activateWindow();
    } else if (reason == QSystemTrayIcon::MiddleClick) {
        toggleCoreLogLevel();
    }
}

void MainPanel::moveEvent(QMoveEvent *event)
{
    event->accept();
    // Only the moves of a visible panel are saved, so placing a hidden panel before show() leaves
    // the shared position alone.
    if (isVisible())
        setSharedWindowPosition(geometry());
}

void MainPanel::hideEvent(QHideEvent *event)
{
    // Saving on hide means the next placeWindow call reads the spot where the panel was last seen.
    setSharedWindowPosition(geometry());
    event->accept();
}

// ---- Nodes and connection -----------------------------------------------------------

void MainPanel::on_node_selector_currentIndexChanged(int index)
{
    // When choose returns false, nothing else happens: neither recovery nor the engine is touched.
    if (!m_nodeSelection->choose(index))
        return;
    m_recovery->userChoseNode();

    ensureEngine();
    const ProxyHelper::State state = m_engine->state();
    // Only a connection that is starting, checking or up follows the new node. In any other state
    // the choice waits for the service button.
    if (state != ProxyHelper::Starting && state != ProxyHelper::Checking && state != ProxyHelper::Connected)
        return;
    // A copy: a box opened while the engine reacts may let a new node list replace it.
    const Node node = m_nodeSelection->current();
    if (node.isUsable())
        m_engine->connectToNode(node, m_coreLogLevel > 0);
    else
        m_engine->disconnectFromNode();
}

void MainPanel::on_service_button_clicked()
{
    ensureEngine();
    const ProxyHelper::State state = m_engine->state();
    // The button toggles. Any state except Disconnected or Failed is stopped; only from those two
    // does it connect, after takeForConnect rules out an empty list or an unusable node.
    if (state != ProxyHelper::Disconnected && state != ProxyHelper::Failed) {
        m_engine->disconnectFromNode();
        return;
    }
    switch (m_nodeSelection->takeForConnect()) {
    case NodeSelection::Check::NoNode:
        warnAboutConnection(tr("错误"), tr("没有可用节点，请刷新节点列表。"));
        return;
    case NodeSelection::Check::Unusable:
        warnAboutConnection(tr("错误"), tr("当前节点不可用，请选择其他节点。"));
        return;
    case NodeSelection::Check::Ready:
        break;
    }
    // The engine connects with verbose core logs when m_coreLogLevel is above 0.
    m_engine->connectToNode(m_nodeSelection->current(), m_coreLogLevel > 0);
}

void MainPanel::onEngineStateChanged(ProxyHelper::State state)
{
    const bool online = state == ProxyHelper::Connected;
    showConnectionState(online);
    if (online)
        m_terminalProxy->connectionEstablished();
}

void MainPanel::onEngineError(const QString &message)
{
    warnAboutConnection(tr("连接失败"), message);
}

void MainPanel::warnAboutConnection(const QString &title, const QString &message)
{
    // The box waits for the user; a command-line caller learns the outcome at once.
    emit connectionWarning(message);
    warn(this, title, message);
}

bool MainPanel::selectNode(int id)
{
    return m_nodeSelection->chooseId(id);
}

const Node &MainPanel::currentNode() const
{
    return m_nodeSelection->current();
}

void MainPanel::showConnectionState(bool online)
{
    ensureEngine();
    ProxyHelper::State state = m_engine->state();
    // Signing out shows the connection as ended before the engine has stopped it.
    if (!online && state == ProxyHelper::Connected)
        state = ProxyHelper::Disconnected;
    // The recovery presenter turns the state and the current node's name into text; the view also
    // receives the tray, which may be null.
    m_connectionView.show(m_recovery->present(state, m_nodeSelection->current().chineseName), online, m_tray);
    emit connectionStatusChanged(online);
}

void MainPanel::toggleCoreLogLevel()
{
    // Flips between 0 and 1: 0 becomes 1, 1 becomes 0, and a negative value also becomes 1. A
    // connected engine reconnects to the same node so the new level applies at once.
    m_coreLogLevel = m_coreLogLevel <= 0 ? 1 : 0;
    ensureEngine();
    if (m_engine->state() == ProxyHelper::Connected)
        m_engine->connectToNode(m_nodeSelection->current(), m_coreLogLevel > 0);
    logEvent(QStringLiteral("core_log_level_changed"), {{QStringLiteral("verbose"), m_coreLogLevel > 0}});
}

// ---- Announcements ------------------------------------------------------------------

void MainPanel::getNewsRespons(QJsonObject returnJson, int returnCode)
{
    m_news->adopt(returnJson, returnCode);
}

void MainPanel::on_news_button_clicked()
{
    // An unset property yields an empty string, which openServiceUrl ignores.
    openServiceUrl(property("newsClickUrl").toString());
}

void MainPanel::startTicker()
{
    // Id 0 means stopped, so a second start while the ticker runs does nothing. The 400 ms coarse
    // timer drives the news line.
    if (m_tickerTimer == 0)
        m_tickerTimer = startTimer(400, Qt::CoarseTimer);
}

void MainPanel::stopTicker()
{
    // The id is reset to 0 in any case, so startTicker can run again.
    if (m_tickerTimer != 0)
        killTimer(m_tickerTimer);
    m_tickerTimer = 0;
}

void MainPanel::timerEvent(QTimerEvent *event)
{
    // Timers other than the ticker go to the base class.
    if (event->timerId() != m_tickerTimer) {
        QMainWindow::timerEvent(event);
        return;
    }
    m_news->advance();
}
