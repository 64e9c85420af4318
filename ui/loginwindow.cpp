/*
 * Runs the sign-in window through gateway discovery, login with failover across gateways, and side
 * flows for password reset, registration and download notices. Discovery and login are driven by
 * GatewayDiscovery and LoginFailover, which return steps; followDiscovery and loginRespons act on
 * each step, either sending the next request or ending in a box. Every request uses a fresh
 * HttpUtils client wired by watch(). Messages go through a BoxQueue, and m_discoveryClient and
 * m_loginClient allow at most one discovery fetch and one login at a time.
 */
#include "ui/loginwindow.h"

#include "log/applicationidentity.h"
#include "service/accountinput.h"
#include "service/apiformat.h"
#include "service/deviceidentity.h"
#include "service/httputils.h"
#include "service/loginanswers.h"
#include "service/session.h"
#include "service/settings.h"
#include "service/sitelist.h"
#include "service/updateevaluation.h"
#include "ui/boxqueue.h"
#include "ui/currentwindow.h"
#include "ui/downloaddialog.h"
#include "ui/registerdialog.h"
#include "ui/rememberedlogin.h"
#include "ui/windowplacement.h"
#include "ui/windowstyle.h"
#include "ui_loginwindow.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

namespace {

const QString kErrorTitle = QStringLiteral("错误");
const QString kSentPasswordProperty = QStringLiteral("sent_password");

constexpr int kForgetButtonPauseMs = 1000;
// While this runs after a successful reset answer, the sent_password property stays 1 and a new
// reset request is refused.
constexpr int kResetCooldownMs = 50000;
// The service's code for a refused token. A request of this window carries no session, so
// a client that could not settle such a refusal reports it as this code.
constexpr int kTokenRefusedCode = 4004;

QString currentVersion()
{
    return QString::fromLatin1(kApplicationVersion);
}

QString messageOf(const QJsonObject &answer)
{
    return answer.value(QStringLiteral("message")).toString();
}

} // namespace

LoginWindow::LoginWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::LoginWindow>())
    , m_messages(new BoxQueue(this))
    , m_forgetButtonTimer(new QTimer(this))
    , m_resetCooldownTimer(new QTimer(this))
{
    ui->setupUi(this);
    applyWindowStyle(this);

    setAttribute(Qt::WA_DeleteOnClose);
    // The title reads as the program's name, a space, and its version.
    setWindowTitle(QString::fromLatin1(kApplicationName) + QLatin1Char(' ') + currentVersion());
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // Placed at the origin when built; showAgain and onRegCanceled later move it to the shared
    // position.
    placeWindow(this, QPoint(0, 0));

    // Named, so that tests can read and shorten the pauses instead of sitting them out.
    m_forgetButtonTimer->setObjectName(QStringLiteral("forget_button_timer"));
    m_forgetButtonTimer->setSingleShot(true);
    m_forgetButtonTimer->setInterval(kForgetButtonPauseMs);
    connect(m_forgetButtonTimer, &QTimer::timeout, this, [this] { ui->forget_button->setEnabled(true); });
    m_resetCooldownTimer->setObjectName(QStringLiteral("reset_cooldown_timer"));
    m_resetCooldownTimer->setSingleShot(true);
    m_resetCooldownTimer->setInterval(kResetCooldownMs);
    // Clearing the property to 0 allows password reset requests again.
    connect(m_resetCooldownTimer, &QTimer::timeout, this,
            [this] { setProperty(qPrintable(kSentPasswordProperty), 0); });

    // Fills the form from what was remembered before discovery or any login can read the fields.
    m_remembered =
        new RememberedLogin(ui->input_uname, ui->input_upass, ui->remember_check_box, ui->remember_note, this);
    m_remembered->load();

    ui->switch_locale_button->hide();
    ui->auth_footer->setText(QStringLiteral("Linux · %1").arg(currentVersion()));

    // Runs after the UI is set up, because it puts the buttons in the busy or ready state.
    startDiscovery();

    // Return only: the keypad's Enter key is left to the focused widget. A held key
    // repeats; one press is one login.
    auto *loginShortcut = new QShortcut(QKeySequence(Qt::Key_Return), this);
    loginShortcut->setAutoRepeat(false);
    connect(loginShortcut, &QShortcut::activated, this, &LoginWindow::onReturnPressed);
}

LoginWindow::~LoginWindow() = default;

// --- button states -----------------------------------------------------------------

void LoginWindow::setReadyState()
{
    ui->login_button->setEnabled(true);
    // The ideographic space spaces the two characters apart.
    ui->login_button->setText(QStringLiteral("登\u3000录"));
    ui->try_free_button->setEnabled(true);
    ui->try_free_button->setText(QStringLiteral("免费试用"));
}

void LoginWindow::setBusyState()
{
    ui->login_button->setEnabled(false);
    ui->login_button->setText(QStringLiteral("正在检测"));
    ui->try_free_button->setEnabled(false);
    ui->try_free_button->setText(QStringLiteral("请稍等"));
}

// One login attempt at a time: its failover walks the gateway list, and a second attempt
// would advance the same index and skip gateways.
void LoginWindow::setLoginBusyState()
{
    ui->login_button->setEnabled(false);
    ui->login_button->setText(QStringLiteral("正在登录"));
    // Only the login button's label changes; the trial button keeps its text while disabled.
    ui->try_free_button->setEnabled(false);
}

void LoginWindow::onReturnPressed()
{
    // The key obeys the button: nothing while discovery or a login runs, and nothing
    // while a box is about to open or open.
    if (!ui->login_button->isEnabled() || m_messages->isBusy())
        return;
    on_login_button_clicked();
}

void LoginWindow::watch(HttpUtils *client, void (LoginWindow::*slot)(const QJsonObject &, int))
{
    // Both outcomes reach the same slot. A token refusal becomes the answer {"code": 4004} with
    // status 4004, so each slot handles it as an ordinary failure code.
    connect(client, &HttpUtils::sendJsonRespons, this, slot);
    connect(client, &HttpUtils::tokenInvalid, this,
            [this, slot] { (this->*slot)({{QStringLiteral("code"), kTokenRefusedCode}}, kTokenRefusedCode); });
    // Deleted later, after the slot has run, whichever of the two signals came.
    connect(client, &HttpUtils::sendJsonRespons, client, &QObject::deleteLater);
    connect(client, &HttpUtils::tokenInvalid, client, &QObject::deleteLater);
}

void LoginWindow::on_remember_check_box_stateChanged(int arg1)
{
    m_remembered->rememberBoxChanged(arg1);
}

// --- gateway discovery -------------------------------------------------------------

void LoginWindow::startDiscovery()
{
    // With a gateway already set, discovery is skipped and the buttons are enabled at once.
    if (!apiBaseUrl().isEmpty()) {
        setReadyState();
        return;
    }
    setBusyState();
    // start() takes the stored site list and returns the first step to follow.
    followDiscovery(m_discovery.start(loadSiteList()));
}

void LoginWindow::followDiscovery(const GatewayDiscovery::Step &step)
{
    switch (step.kind) {
    case GatewayDiscovery::Step::FetchSite:
        // Only this kind keeps the busy state; every other step ends with the buttons ready or a
        // retry box.
        fetchEntryDocument(step.url);
        return;
    case GatewayDiscovery::Step::ShowDocument:
        setReadyState();
        m_messages->show(QMessageBox::Warning, kErrorTitle, step.documentText);
        return;
    case GatewayDiscovery::Step::AdoptDocument:
        setReadyState();
        adoptEntryDocument(step.document, step.documentText);
        return;
    case GatewayDiscovery::Step::GiveUp:
        // From the event loop, not from inside the failed client's signal.
        QTimer::singleShot(0, this, [this, code = step.code, message = step.message] {
            offerDiscoveryRetry(code, message);
        });
        return;
    }
}

void LoginWindow::fetchEntryDocument(const QString &url)
{
    // A fetch already in flight is not doubled; getGateWayResult clears the guard before it
    // follows the next step.
    if (m_discoveryClient)
        return;
    auto *client = new HttpUtils(this);
    m_discoveryClient = client;
    watch(client, &LoginWindow::getGateWayResult);
    client->getEntryDocument(url);
}

void LoginWindow::getGateWayResult(const QJsonObject &returnJson, int returnCode)
{
    // Cleared before following, because the next step may fetch another site through
    // fetchEntryDocument.
    m_discoveryClient = nullptr;
    followDiscovery(m_discovery.siteAnswered(returnJson, returnCode));
}

void LoginWindow::adoptEntryDocument(const QJsonObject &document, const QString &documentText)
{
    applyEntryDocument(document);

    const UpdateResult update = evaluateUpdate(currentVersion(), document);
    // Only update state 2 opens the update notice. Otherwise the program-file dialog reopens only
    // if a download dialog was already made and files are still missing.
    if (update.state == 2)
        showUpdateNotice(update);
    else if (m_downloadDialog && programFilesMissing())
        showProgramFileDialog();

    const GatewayDiscovery::Adoption adoption = m_discovery.adopt(document);
    switch (adoption.kind) {
    case GatewayDiscovery::Adoption::NoGateways:
        // Discovery ends with apiBaseUrl still empty, so a later login press reports that no login
        // resource is available.
        m_messages->show(QMessageBox::Warning, kErrorTitle, QStringLiteral("\t没有可用站点，请稍后重试。\t\n"));
        return;
    case GatewayDiscovery::Adoption::NoUsableGateways:
        m_messages->show(QMessageBox::Warning, kErrorTitle, documentText);
        return;
    case GatewayDiscovery::Adoption::UseGateways:
        break;
    }
    m_failover.setGateways(adoption.gateways);
    // The first usable gateway, so that a document opening with an empty or
    // non-text entry still leads somewhere, and the failover index matches the list.
    setApiBaseUrl(adoption.gateways.first());
    // Stored after the gateways are in place, so a later startDiscovery reads this list through
    // loadSiteList().
    storeSiteList(adoption.sites);
}

void LoginWindow::offerDiscoveryRetry(int code, const QString &message)
{
    // No parent: the box stands for the whole program, which ends with "退出".
    QMessageBox box(QMessageBox::Question, discoveryFailureTitle(code), discoveryFailureText(code, message),
                    QMessageBox::Yes | QMessageBox::No);
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("重试"));
    box.button(QMessageBox::No)->setText(QStringLiteral("退出"));
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
    const QPointer<LoginWindow> self(this);
    // exec() runs a nested event loop in which this window can be deleted, hence the QPointer
    // check before touching members.
    const int pressed = box.exec();
    if (!self)
        return;
    if (pressed != QMessageBox::Yes) {
        // With WA_DeleteOnClose, closing emits loginWindowClosed and deletes the window.
        close();
        return;
    }
    // The step returned by retry() is followed like any other, so it can fetch again, adopt or
    // give up again.
    followDiscovery(m_discovery.retry());
}

// --- login -------------------------------------------------------------------------

void LoginWindow::on_login_button_clicked()
{
    // A login in flight swallows the press, whether it came from the button, the Return key or a
    // finished registration.
    if (m_loginClient)
        return;
    if (apiBaseUrl().isEmpty()) {
        // showAgain comes first, so a login started while the window was hidden still has a window
        // under its message.
        showAgain();
        m_messages->show(QMessageBox::Warning, kErrorTitle, QStringLiteral("没有可用登录资源。"));
        return;
    }
    m_lastEmail = ui->input_uname->text();
    m_lastPassword = ui->input_upass->text();

    // Only the first problem is reported, in this order: empty name, not an email address, empty
    // password.
    QString problem;
    if (m_lastEmail.isEmpty())
        problem = QStringLiteral("请输入用户名(email)。\t");
    else if (!isEmailAddress(m_lastEmail))
        problem = QStringLiteral("请使用email地址作为用户名。");
    else if (m_lastPassword.isEmpty())
        problem = QStringLiteral("密码不能为空。\t");
    if (!problem.isEmpty()) {
        showAgain();
        m_messages->show(QMessageBox::Warning, kErrorTitle, problem);
        return;
    }

    // The request is kept in the failover, so a move to the next gateway resends the same path and
    // body.
    m_failover.setRequest(QStringLiteral("app/login"),
                          {{QStringLiteral("email"), m_lastEmail}, {QStringLiteral("password"), m_lastPassword}});
    sendLoginRequest();
}

void LoginWindow::on_try_free_button_clicked()
{
    if (m_loginClient)
        return;
    // The free trial sends empty email and password fields and skips the form checks.
    m_failover.setRequest(QStringLiteral("app/freeTrial"),
                          {{QStringLiteral("email"), QString()}, {QStringLiteral("password"), QString()}});
    sendLoginRequest();
}

void LoginWindow::sendLoginRequest()
{
    // Missing program files stop every login before a request is made, and the buttons are left
    // usable for another try.
    if (programFilesMissing()) {
        showProgramFileDialog();
        setReadyState();
        return;
    }
    setLoginBusyState();
    auto *client = new HttpUtils(this);
    m_loginClient = client;
    watch(client, &LoginWindow::loginRespons);
    // Sent to the current base URL; loginRespons may switch to another gateway and call this
    // again.
    client->post(joinUrl(apiBaseUrl(), m_failover.requestPath()), m_failover.requestBody(),
                 HttpUtils::SessionUse::WithoutSession);
}

void LoginWindow::loginRespons(const QJsonObject &returnJson, int returnCode)
{
    // Cleared first so that a SendToGateway step can start the next request.
    m_loginClient = nullptr;
    const LoginFailover::Step step = m_failover.answered(returnJson, returnCode);
    switch (step.kind) {
    case LoginFailover::Step::SendToGateway:
        setApiBaseUrl(step.gatewayUrl);
        sendLoginRequest();
        return;
    case LoginFailover::Step::ShowFailure:
        setReadyState();
        showLoginFailure(step.answer, step.code);
        return;
    case LoginFailover::Step::Accept:
        break;
    }
    QString incomplete;
    // The failover accepted the answer, but it lacks what the session needs; incomplete receives
    // the text that is shown with code 1.
    if (!applyLoginAnswer(returnJson, &incomplete)) {
        // The gateway answered; another one would not know better.
        setReadyState();
        showLoginFailure({{QStringLiteral("message"), incomplete}}, 1);
        return;
    }
    // The form and the shared position are stored before emitting, because a receiver of
    // loginSucceed may destroy this window.
    m_remembered->storeForm();
    setSharedWindowPosition(geometry());
    setReadyState();
    const QPointer<LoginWindow> self(this);
    emit loginSucceed();
    // Stops here if a receiver deleted the window during the emit.
    if (!self)
        return;
    // From here on, closing windows leaves the program running while the login window stays
    // hidden.
    CurrentWindow::instance()->keepRunning();
    hide();
}

void LoginWindow::showLoginFailure(const QJsonObject &returnJson, int returnCode)
{
    showAgain();
    m_messages->show(QMessageBox::Warning, kErrorTitle,
                     QStringLiteral("\n登录失败:  ") + messageOf(returnJson) + QStringLiteral("  ")
                         + QString::number(returnCode) + QStringLiteral("\t\n"));
}

// A login that started while the window was hidden (the automatic login after a
// registration) brings the window back with its message, so the program never runs
// on without any window.
void LoginWindow::showAgain()
{
    if (isVisible())
        return;
    placeWindow(this, sharedWindowPosition().topLeft());
    show();
    activateWindow();
}

// --- password reset ----------------------------------------------------------------

void LoginWindow::on_forget_button_clicked()
{
    const QString email = ui->input_uname->text();
    QString problem;
    if (email.isEmpty())
        problem = QStringLiteral("请输入用户名(邮箱地址)。\t");
    else if (!isEmailAddress(email))
        problem = QStringLiteral("请使用email地址作为用户名。\t");
    else if (property(qPrintable(kSentPasswordProperty)).toInt() == 1)
        problem = QStringLiteral("已发送邮件，请1分钟后再试。\t");
    if (!problem.isEmpty()) {
        m_messages->show(QMessageBox::Warning, kErrorTitle, problem);
        return;
    }

    // The button stays disabled for the fixed pause whatever the answer; only the timer re-enables
    // it.
    ui->forget_button->setEnabled(false);
    auto *client = new HttpUtils(this);
    watch(client, &LoginWindow::forgetRespons);
    client->postRelative(QStringLiteral("app/pwresetRequest"), {{QStringLiteral("email"), email}},
                         HttpUtils::SessionUse::WithoutSession);
    m_forgetButtonTimer->start();
}

void LoginWindow::forgetRespons(const QJsonObject &returnJson, int returnCode)
{
    // A failed or refused request shows nothing and leaves resets allowed.
    if (returnCode != 200)
        return;
    // The pause runs from the service's answer, not from when the user read the box.
    setProperty(qPrintable(kSentPasswordProperty), 1);
    m_resetCooldownTimer->start();
    m_messages->show(QMessageBox::Warning, QStringLiteral("提示"), messageOf(returnJson));
}

// --- registration ------------------------------------------------------------------

void LoginWindow::on_register_button_clicked()
{
    openRegisterDialog();
}

void LoginWindow::registerFromPanel()
{
    // Marks the registration as started from the panel, which changes what success and
    // cancellation do afterwards.
    m_fromPanel = true;
    openRegisterDialog();
}

void LoginWindow::openRegisterDialog()
{
    // Parented to this window; the login window hides while the dialog is open.
    auto *dialog = new DialogRegister(this);
    connect(dialog, &DialogRegister::registerSucceed, this, &LoginWindow::registerToLogin);
    connect(dialog, &DialogRegister::registerCanceled, this, &LoginWindow::onRegCanceled);
    placeWindow(dialog, sharedWindowPosition().topLeft());
    dialog->show();
    hide();
}

void LoginWindow::registerToLogin(const QString &userName, const QString &password)
{
    // From the panel the window stays hidden, and the login below shows it only if there is a
    // message to show.
    if (m_fromPanel)
        hide();
    ui->input_uname->setText(userName);
    ui->input_upass->setText(password);
    // Goes through the same checks and guards as a press of the button.
    on_login_button_clicked();
}

void LoginWindow::onRegCanceled()
{
    if (m_fromPanel) {
        // Cancelling from the panel returns to the running session: closing stays non-quitting and
        // the panel hears registerCanceled.
        CurrentWindow::instance()->keepRunning();
        emit registerCanceled();
        hide();
        return;
    }
    // From sign-in, the window comes back at the shared position, where the dialog was opened.
    placeWindow(this, sharedWindowPosition().topLeft());
    show();
    activateWindow();
}

// --- download dialog ---------------------------------------------------------------

DialogDownload *LoginWindow::downloadDialog()
{
    // Made on first need and reused while it exists.
    if (!m_downloadDialog)
        m_downloadDialog = new DialogDownload(this);
    return m_downloadDialog;
}

void LoginWindow::showProgramFileDialog()
{
    DialogDownload *dialog = downloadDialog();
    // The address is set before the text, and the wording depends on whether that same address
    // passes isWebUrl.
    dialog->setDownloadUrl(clientDownloadUrl());
    dialog->setTexts(QStringLiteral("启动错误"),
                     isWebUrl(clientDownloadUrl())
                         ? QStringLiteral("程序文件缺失，请点击下载按钮重新安装。")
                         : QStringLiteral("程序文件缺失，暂未获取到有效下载地址，请稍后重试或重新安装。"));
    dialog->show();
}

void LoginWindow::showUpdateNotice(const UpdateResult &update)
{
    DialogDownload *dialog = downloadDialog();
    dialog->setTexts(QStringLiteral("版本升级"), update.message);
    dialog->setDownloadUrl(update.downloadUrl);
    dialog->show();
}

// --- window events -----------------------------------------------------------------

void LoginWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Each show and each visible move records the geometry, so the register dialog and later
    // showings open at the same place.
    setSharedWindowPosition(geometry());
    if (programFilesMissing())
        showProgramFileDialog();
}

void LoginWindow::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    if (isVisible())
        setSharedWindowPosition(geometry());
}

void LoginWindow::closeEvent(QCloseEvent *event)
{
    // Emitted before the close is accepted, so listeners hear it while the window still exists.
    emit loginWindowClosed();
    event->accept();
}
