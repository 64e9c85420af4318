#include "ui/mainpanel.h"
#include "ui_mainpanel.h"

#include "log/applicationidentity.h"
#include "log/eventlog.h"
#include "service/apiformat.h"
#include "service/httputils.h"
#include "service/session.h"
#include "service/settings.h"
#include "service/sitelist.h"
#include "service/updatechecker.h"
#include "service/updateevaluation.h"
#include "service/windowplacement.h"
#include "ui/connectionpresentation.h"
#include "ui/downloaddialog.h"
#include "ui/feedbackdialog.h"
#include "ui/loginwindow.h"
#include "ui/nodeselection.h"
#include "ui/plainmessagebox.h"
#include "ui/pricelistwindow.h"
#include "ui/servicetext.h"
#include "ui/terminalproxyadvice.h"
#include "ui/trayholder.h"
#include "ui/windowstyle.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QDateTime>
#include <QDesktopServices>
#include <QIcon>
#include <QMessageBox>
#include <QStyle>
#include <QTimer>
#include <QUrl>

namespace {

QString versionText()
{
    return QString::fromLatin1(kApplicationVersion);
}

QString applicationName()
{
    return QString::fromLatin1(kApplicationName);
}

bool isMember()
{
    return vipLevel() > 2;
}

void warn(QWidget *parent, const QString &title, const QString &text)
{
    showPlainMessage(parent, QMessageBox::Warning, title, text);
}

void repolish(QWidget *widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

} // namespace

MainPanel::MainPanel(QWidget *parent)
    : MainPanel(ProxyHelper::Options(), parent)
{
}

MainPanel::MainPanel(const ProxyHelper::Options &engineOptions, QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainPanel)
    , m_engineOptions(engineOptions)
{
    ui->setupUi(this);
    applyWindowStyle(this);
    m_nodeSelection = new NodeSelection(ui->node_selector);
    m_terminalProxy = new TerminalProxyAdvice(this, m_engineOptions.localPort, m_engineOptions.manageSystemProxy);
    connect(ui->menu_copy_terminal_proxy, &QAction::triggered, m_terminalProxy, &TerminalProxyAdvice::copyShellLines);
    ensureEngine();
    setupSession();
}

MainPanel::~MainPanel()
{
    if (m_engine)
        m_engine->disconnectFromNode();
    stopTicker();
    if (m_tray) {
        m_tray->hide();
        m_tray->deleteLater();
    }
    setDimOverlay(false);
    delete ui;
}

QWidget *MainPanel::loginWindow() const
{
    return m_loginWindow;
}

TrayHolder *MainPanel::tray() const
{
    return m_tray;
}

void MainPanel::ensureEngine()
{
    if (m_engine)
        return;
    m_engine = new ProxyHelper(m_engineOptions, this);
    connect(m_engine, &ProxyHelper::stateChanged, this, &MainPanel::onEngineStateChanged);
    connect(m_engine, &ProxyHelper::errorOccurred, this, &MainPanel::onEngineError);
    // Quitting must always give the user's proxy settings back.
    connect(qApp, &QCoreApplication::aboutToQuit, m_engine, &ProxyHelper::disconnectFromNode);
}

void MainPanel::makeCurrentWindow(QWidget *window)
{
    emit currentWindowChanged(window);
}

// ---- Session ------------------------------------------------------------------------

void MainPanel::setupSession()
{
    setWindowTitle(applicationName() + QLatin1Char(' ') + versionText());
    setWindowFlags(Qt::WindowCloseButtonHint);
    placeWindow(this, sharedWindowPosition().topLeft());
    ui->footer_text->setText(tr("版本 %1").arg(versionText()));
    ui->brand_title->setText(applicationName());
    if (!sessionReady())
        return;

    ensureEngine();
    if (!m_tray)
        createTray();
    m_ticker.restart();
    m_nodeSelection->restart();
    requestAnnouncements();
    startTicker();
    showUserInfo();
}

void MainPanel::createTray()
{
    m_tray = new TrayHolder(this);
    m_tray->setToolTip(applicationName());
    m_tray->attachEngine(m_engine);
    connect(this, &MainPanel::connectionStatusChanged, m_tray, &TrayHolder::connectionChanged);
    connect(m_tray, &TrayHolder::action_quit, this, &MainPanel::on_menu_exit_triggered);
    connect(m_tray, &TrayHolder::action_switch_connection, this, &MainPanel::on_service_button_clicked);
    connect(m_tray, &QSystemTrayIcon::activated, this, &MainPanel::on_activatedSysTrayIcon);
    m_tray->show();
}

void MainPanel::startSession()
{
    if (apiBaseUrl().isEmpty()) {
        ensureEngine();
        m_engine->disconnectFromNode();
        showLoginWindow();
        return;
    }
    makeCurrentWindow(this);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    if (m_loginWindow)
        m_loginWindow->deleteLater();

    setupSession();
    if (!token().isEmpty() && userId() > 0)
        refreshUserInfo();

    placeWindow(this, sharedWindowPosition().topLeft());
    show();
    activateWindow();
    if (m_tray)
        m_tray->show();
}

void MainPanel::showLoginWindow()
{
    if (!m_loginWindow)
        m_loginWindow = new LoginWindow();
    placeWindow(m_loginWindow.data(), isVisible() ? pos() : sharedWindowPosition().topLeft());
    makeCurrentWindow(m_loginWindow);
    QGuiApplication::setQuitOnLastWindowClosed(true);
    connect(m_loginWindow, &LoginWindow::loginSucceed, this, &MainPanel::startSession, Qt::UniqueConnection);
    connect(m_loginWindow, &LoginWindow::loginWindowClosed, this, &MainPanel::on_menu_exit_triggered,
            Qt::UniqueConnection);
    m_loginWindow->show();
    m_loginWindow->activateWindow();
}

// ---- Account and membership ---------------------------------------------------------

void MainPanel::showUserInfo()
{
    if (apiBaseUrl().isEmpty()) {
        warn(this, tr("错误"), tr("无法获取网关接口，请重新登录。"));
        return;
    }
    if (vipLevel() < 1) {
        warn(this, tr("错误"), tr("用户数据错误，请重新登录。"));
        return;
    }
    if (nodes().isEmpty()) {
        warn(this, tr("错误"), tr("没有可用节点，请重新登录。"));
        return;
    }

    ui->show_user_name->setText(userName());
    ui->show_user_name->setToolTip(plainToolTip(userName()));
    const bool member = isMember();
    ui->charge_button->setText(member ? tr("续费会员") : tr("开通会员"));
    ui->show_user_level->setText(vipName());

    QString hint = member ? QString() : tr("开通会员，即可使用更多线路。");
    ui->show_alive_days->setStyleSheet(QString());
    const QString end = period();
    if (end.startsWith(QLatin1String("2099"))) {
        ui->show_end_day->setText(tr("长期"));
        ui->show_alive_days->setText(QStringLiteral("—"));
    } else {
        ui->show_end_day->setText(end);
        const QDate endDate = QDate::fromString(end, QStringLiteral("yyyy-MM-dd"));
        const QDateTime endTime(endDate, QTime(0, 0));
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        if (endDate.isValid() && endTime.toSecsSinceEpoch() > now) {
            const qint64 days = QDate::currentDate().daysTo(endDate);
            ui->show_alive_days->setText(QString::number(days) + tr("天"));
            if (days < 6) {
                ui->show_alive_days->setStyleSheet(QStringLiteral("color: #C45C00;"));
                if (member)
                    hint = tr("会员即将到期，续费后到期时间自动顺延。");
            }
        } else {
            ui->show_alive_days->setText(QStringLiteral("—"));
            if (member)
                hint = tr("会员已到期，续费后即可恢复全部线路。");
        }
    }
    ui->membership_hint->setText(hint);
    ui->membership_hint->setVisible(!hint.isEmpty());
    const QJsonArray records = nodes();
    ui->show_alive_sites->setText(QString::number(records.size()));

    ensureEngine();
    m_engine->setNodes(records);
    // Read once here: the selector, its choice and the connect check all use these.
    m_nodeSelection->show(parseNodes(records));
}

void MainPanel::refreshUserInfo()
{
    if (m_userInfoClient) {
        m_refreshPending = true;
        return;
    }
    m_userInfoClient = new HttpUtils(this);
    // An answer asked for by an account that has signed out since is not this account's.
    const quint64 generation = accountGeneration();
    connect(m_userInfoClient, &HttpUtils::sendJsonRespons, this,
            [this, generation](const QJsonObject &returnJson, int returnCode) {
                if (generation == accountGeneration())
                    userInfoRespons(returnJson, returnCode);
            });
    connect(m_userInfoClient, &HttpUtils::tokenInvalid, this, [this, generation] {
        if (generation == accountGeneration())
            userInfoTokenInvalid();
    });
    m_userInfoClient->getRelative(QStringLiteral("app/getUserInfo?user_id=") + QString::number(userId()));
}

void MainPanel::dropUserInfoClient()
{
    if (m_userInfoClient)
        m_userInfoClient->deleteLater();
    m_userInfoClient = nullptr;
}

void MainPanel::userInfoRespons(const QJsonObject &returnJson, int returnCode)
{
    dropUserInfoClient();
    if (returnCode == 200) {
        applyLoginResult(returnJson);
        showUserInfo();
    }
    if (m_refreshPending) {
        m_refreshPending = false;
        const quint64 generation = accountGeneration();
        QTimer::singleShot(0, this, [this, generation] {
            if (generation == accountGeneration())
                refreshUserInfo();
        });
    }
}

void MainPanel::userInfoTokenInvalid()
{
    dropUserInfoClient();
    m_refreshPending = false;
    reloginForTokenInvalid();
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
    if (m_updateChecker)
        return;

    // Two stored sites at most, so that the built-in one always gets its turn.
    QStringList sites = settingString(QStringLiteral("checkBaseUrl")).split(QLatin1Char(','), Qt::SkipEmptyParts).mid(0, 2);
    sites.append(m_builtInSite);
    sites.removeDuplicates();
    UpdateCheckerConfig config;
    config.timeoutMs = m_updateCheckTimeoutMs;
    for (const QString &site : qAsConst(sites))
        config.urls.append(joinUrl(site.trimmed(), QStringLiteral("/7kglwio6/v6.html")));

    m_updateChecker = new UpdateChecker(config, this);
    ui->menu_check_update->setEnabled(false);
    ui->menu_check_update->setText(tr("正在检查更新…"));
    connect(m_updateChecker, &UpdateChecker::completed, this, &MainPanel::updateCheckCompleted);
    m_updateChecker->start(versionText());
}

void MainPanel::updateCheckCompleted(const UpdateResult &result)
{
    if (m_updateChecker) {
        m_updateChecker->deleteLater();
        m_updateChecker.clear();
    }
    ui->menu_check_update->setEnabled(true);
    ui->menu_check_update->setText(tr("检查更新"));

    auto *dialog = new DialogDownload(this);
    dialog->setTexts(result.state == 0 ? tr("检查更新失败") : tr("客户端更新"), result.message);
    dialog->setDownloadUrl(result.downloadUrl);
    dialog->show();
}

void MainPanel::on_menu_buy_vip_triggered()
{
    on_charge_button_clicked();
}

void MainPanel::on_charge_button_clicked()
{
    if (!token().isEmpty()) {
        openPriceListWindow();
        return;
    }

    // A session without a token (a free trial) registers before it can buy.
    if (!m_loginWindow)
        m_loginWindow = new LoginWindow();
    makeCurrentWindow(m_loginWindow);
    QGuiApplication::setQuitOnLastWindowClosed(true);
    placeWindow(m_loginWindow.data(), pos());
    connect(this, &MainPanel::wantRegisterSignal, m_loginWindow, &LoginWindow::registerFromPanel,
            Qt::UniqueConnection);
    connect(m_loginWindow, &LoginWindow::loginSucceed, this, &MainPanel::startSession, Qt::UniqueConnection);
    connect(m_loginWindow, &LoginWindow::registerCanceled, this, &MainPanel::returnFromRegistration,
            Qt::UniqueConnection);
    emit wantRegisterSignal();
    hide();
}

void MainPanel::returnFromRegistration()
{
    makeCurrentWindow(this);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    placeWindow(this, sharedWindowPosition().topLeft());
    show();
    if (m_loginWindow)
        m_loginWindow->deleteLater();
}

void MainPanel::openPriceListWindow()
{
    QGuiApplication::setQuitOnLastWindowClosed(false);
    auto *window = new PriceListWindow();
    placeWindow(window, pos());
    connect(window, &PriceListWindow::tokenInvalidFromPriceWindow, this, &MainPanel::reloginForTokenInvalid);
    connect(window, &PriceListWindow::paymentConfirmed, this, &MainPanel::refreshUserInfo);
    connect(this, &MainPanel::closePriceListWindow, window, &PriceListWindow::close);
    connect(window, &PriceListWindow::priceWindowClose, this, &MainPanel::removeDimOverlay);
    window->show();
    window->loadCatalogue();
    setDimOverlay(true);
    // The overlay is a window of its own shown last: the purchase window goes back on
    // top of it, or the dimmed layer would take its clicks.
    window->raise();
    window->activateWindow();
}

void MainPanel::setDimOverlay(bool shown)
{
    if (!shown) {
        if (m_dimOverlay) {
            m_dimOverlay->hide();
            m_dimOverlay->deleteLater();
        }
        return;
    }
    if (!m_dimOverlay) {
        m_dimOverlay = new QWidget(this);
        m_dimOverlay->setObjectName(QStringLiteral("dim_overlay"));
        // A window of its own laid over the panel, not a child drawn inside it.
        m_dimOverlay->setWindowFlags(windowFlags() | Qt::Window | Qt::FramelessWindowHint);
    }
    m_dimOverlay->setGeometry(geometry());
    m_dimOverlay->setWindowOpacity(0.3);
    m_dimOverlay->show();
}

void MainPanel::removeDimOverlay()
{
    setDimOverlay(false);
}

// ---- Re-login -----------------------------------------------------------------------

void MainPanel::on_menu_relogin_triggered()
{
    if (m_updateChecker)
        delete m_updateChecker.data();
    ui->menu_check_update->setEnabled(true);
    ui->menu_check_update->setText(tr("检查更新"));

    m_refreshPending = false;
    emit closePriceListWindow();

    if (m_userInfoClient) {
        disconnect(m_userInfoClient, nullptr, this, nullptr);
        dropUserInfoClient();
    }

    showConnectionState(false);
    ensureEngine();
    m_engine->disconnectFromNode();

    stopTicker();
    if (m_tray) {
        m_tray->hide();
        m_tray->deleteLater();
        m_tray = nullptr;
    }

    forgetAccount();
    showLoginWindow();
    hide();
}

// The next account to sign in must see, use and send nothing of this one: neither its
// credentials nor its nodes, nor answers still on their way to it.
void MainPanel::forgetAccount()
{
    dropAnnouncementClient();
    m_ticker.clear();
    setProperty("newsClickUrl", QString());
    clearAccount();
    ensureEngine();
    m_engine->setNodes(QJsonArray());
    m_nodeSelection->forget();
    clearAccountView();
}

// Back to the look of a panel nobody has signed in to, should the next account have
// too little for the sidebar to be filled.
void MainPanel::clearAccountView()
{
    const QString none = QStringLiteral("—");
    ui->show_user_name->clear();
    ui->show_user_name->setToolTip(QString());
    ui->show_user_level->setText(tr("免费用户"));
    ui->charge_button->setText(tr("开通会员"));
    ui->membership_hint->setText(tr("开通会员，即可使用更多线路。"));
    ui->membership_hint->setVisible(true);
    ui->show_end_day->setText(none);
    ui->show_alive_days->setText(none);
    ui->show_alive_days->setStyleSheet(QString());
    ui->show_alive_sites->setText(none);
    ui->news_button->setText(QString());
}

void MainPanel::reloginForTokenInvalid()
{
    // Every client with a request in flight hears the refusal: the user-info refresh, the
    // ticker, the purchase window. The first one signs out; the others arrive while its
    // box is open, or after the login window is back, and have nothing left to end.
    if (m_signingOutForToken || (m_loginWindow && m_loginWindow->isVisible()))
        return;
    m_signingOutForToken = true;
    warn(this, tr("错误"), tr("您长时间未操作，请重新登录。。\t\n\n"));
    on_menu_relogin_triggered();
    m_signingOutForToken = false;
}

// ---- Window ---------------------------------------------------------------------------

void MainPanel::closeEvent(QCloseEvent *event)
{
    if (!m_tray) {
        QMainWindow::closeEvent(event);
        return;
    }
    // Without a notification area a hidden panel could not be reached again while it
    // still holds the user's proxy, so it goes to the task bar instead.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        showCloseNotice(true);
        showMinimized();
        event->ignore();
        return;
    }
    if (!m_closeNoticeShown) {
        showCloseNotice(false);
        if (m_tray->isVisible()) {
            hide();
            event->ignore();
            return;
        }
    }
    QMainWindow::closeEvent(event);
}

void MainPanel::showCloseNotice(bool minimised)
{
    if (m_closeNoticeShown)
        return;
    m_closeNoticeShown = true;
    if (!minimised) {
        m_tray->showMessage(tr("提示"), tr("Brallenvox正在后台运行"), QSystemTrayIcon::Information, 1000);
        return;
    }
    auto *box = new QMessageBox(QMessageBox::Information, tr("提示"),
                                tr("Brallenvox正在后台运行，窗口已最小化到任务栏；退出请使用菜单中的“退出”。"),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("close_notice"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void MainPanel::on_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason)
{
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
    if (isVisible())
        setSharedWindowPosition(geometry());
}

void MainPanel::hideEvent(QHideEvent *event)
{
    setSharedWindowPosition(geometry());
    event->accept();
}

// ---- Nodes and connection -----------------------------------------------------------

void MainPanel::on_node_selector_currentIndexChanged(int index)
{
    if (!m_nodeSelection->choose(index))
        return;

    ensureEngine();
    const ProxyHelper::State state = m_engine->state();
    if (state != ProxyHelper::Starting && state != ProxyHelper::Checking && state != ProxyHelper::Connected)
        return;
    // A copy: a box opened while the engine reacts may let a new node list replace it.
    const Node node = m_nodeSelection->current();
    if (node.isUsable())
        m_engine->connectToNode(node.record, m_coreLogLevel > 0);
    else
        m_engine->disconnectFromNode();
}

void MainPanel::on_service_button_clicked()
{
    ensureEngine();
    const ProxyHelper::State state = m_engine->state();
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
    m_engine->connectToNode(m_nodeSelection->current().record, m_coreLogLevel > 0);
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
    const ConnectionPresentation shown
        = presentConnection(state, m_nodeSelection->current().chineseName);

    ui->service_button->setVisualState(shown.look);
    ui->service_button->setToolTip(shown.toolTip);
    ui->service_button->setAccessibleName(shown.toolTip);
    ui->connection_status->setText(shown.status);
    ui->connection_hint->setText(shown.hint);
    ui->status_chip->setText(shown.chip);

    for (QWidget *label : {static_cast<QWidget *>(ui->connection_status), static_cast<QWidget *>(ui->status_chip)}) {
        label->setProperty("online", shown.online);
        label->setProperty("failed", shown.failed);
        repolish(label);
    }

    ui->service_button->setEnabled(shown.buttonEnabled);
    if (m_tray)
        m_tray->setIcon(QIcon(online ? QStringLiteral(":/images/tray_on.png") : QStringLiteral(":/images/tray_off.png")));
    emit connectionStatusChanged(online);
}

void MainPanel::toggleCoreLogLevel()
{
    m_coreLogLevel = m_coreLogLevel <= 0 ? 1 : 0;
    ensureEngine();
    if (m_engine->state() == ProxyHelper::Connected)
        m_engine->connectToNode(m_nodeSelection->current().record, m_coreLogLevel > 0);
    logEvent(QStringLiteral("core_log_level_changed"), {{QStringLiteral("verbose"), m_coreLogLevel > 0}});
}

// ---- Announcements ------------------------------------------------------------------

void MainPanel::requestAnnouncements()
{
    if (!m_announcementClient) {
        m_announcementClient = new HttpUtils(this);
        // Signing out drops the client; the generation guards what is already queued.
        const quint64 generation = accountGeneration();
        connect(m_announcementClient, &HttpUtils::sendJsonRespons, this,
                [this, generation](const QJsonObject &returnJson, int returnCode) {
                    if (generation == accountGeneration())
                        getNewsRespons(returnJson, returnCode);
                });
        connect(m_announcementClient, &HttpUtils::tokenInvalid, this, [this, generation] {
            if (generation == accountGeneration())
                reloginForTokenInvalid();
        });
    }
    m_announcementClient->getRelative(QStringLiteral("app/announcement?user_id=") + QString::number(userId()));
}

void MainPanel::getNewsRespons(QJsonObject returnJson, int returnCode)
{
    if (m_ticker.adopt(returnJson, returnCode)) {
        // An empty list keeps the client for the next session's request.
        if (m_ticker.isEmpty())
            return;
        ui->news_button->setText(m_ticker.currentLine());
        if (returnJson.contains(QStringLiteral("url")))
            setProperty("newsClickUrl", returnJson.value(QStringLiteral("url")).toString());
    }
    dropAnnouncementClient();
}

void MainPanel::dropAnnouncementClient()
{
    if (!m_announcementClient)
        return;
    disconnect(m_announcementClient, nullptr, this, nullptr);
    m_announcementClient->deleteLater();
    m_announcementClient.clear();
}

void MainPanel::on_news_button_clicked()
{
    openServiceUrl(property("newsClickUrl").toString());
}

void MainPanel::startTicker()
{
    if (m_tickerTimer == 0)
        m_tickerTimer = startTimer(400, Qt::CoarseTimer);
}

void MainPanel::stopTicker()
{
    if (m_tickerTimer != 0)
        killTimer(m_tickerTimer);
    m_tickerTimer = 0;
}

void MainPanel::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_tickerTimer) {
        QMainWindow::timerEvent(event);
        return;
    }
    advanceTicker();
}

void MainPanel::advanceTicker()
{
    if (const std::optional<QString> text = m_ticker.tick())
        ui->news_button->setText(*text);
}
