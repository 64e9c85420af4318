#include "ui/loginwindow.h"

#include "log/applicationidentity.h"
#include "service/apiformat.h"
#include "service/deviceidentity.h"
#include "service/entrydocument.h"
#include "service/httputils.h"
#include "service/session.h"
#include "service/settings.h"
#include "service/sitelist.h"
#include "service/updateevaluation.h"
#include "service/windowplacement.h"
#include "ui/downloaddialog.h"
#include "ui/passwordkeyring.h"
#include "ui/plainmessagebox.h"
#include "ui/registerdialog.h"
#include "ui/windowstyle.h"
#include "ui_loginwindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QJsonArray>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QTimer>

namespace {

const QString kErrorTitle = QStringLiteral("错误");
const QString kUserNameKey = QStringLiteral("userName");
const QString kLegacyPasswordKey = QStringLiteral("UA");
const QString kRememberKey = QStringLiteral("remember_password");
const QString kSentPasswordProperty = QStringLiteral("sent_password");

constexpr int kForgetButtonPauseMs = 1000;
constexpr int kResetCooldownMs = 50000;

QString currentVersion()
{
    return QString::fromLatin1(kApplicationVersion);
}

QString messageOf(const QJsonObject &answer)
{
    return answer.value(QStringLiteral("message")).toString();
}

QString discoveryFailureTitle(int code)
{
    return code >= 400 ? QStringLiteral("登录入口不可用") : QStringLiteral("无法连接登录入口");
}

QString discoveryFailureText(int code, const QString &message)
{
    QString text;
    if (code >= 400) {
        text = QStringLiteral("电脑已能联网，但登录入口返回了错误（常见原因：域名被解析到局域网、本地站点缺少入口文件，"
                              "或入口地址已失效）。\n浏览器能打开官网首页，并不代表登录入口文件可用。");
    } else if (code == 0) {
        text = QStringLiteral("无法连接到登录入口。请先确认电脑可以正常打开网页；若网页正常，再检查防火墙 / 代理是否拦截了客户端。");
    } else {
        text = QStringLiteral("无法获取登录入口，请稍后重试。");
    }
    if (!message.isEmpty())
        text += QStringLiteral("\n\n详情：%1").arg(message);
    return text + QStringLiteral("\n\n点击「重试」再次尝试，或选择「退出」关闭程序。");
}

// The usable gateways of an entry document, in its order: non-empty strings only.
QStringList usableGateways(const QJsonArray &gateways)
{
    QStringList usable;
    for (const QJsonValue &gateway : gateways) {
        const QString text = gateway.toString();
        if (!text.isEmpty())
            usable.append(text);
    }
    return usable;
}

} // namespace

LoginWindow::LoginWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::LoginWindow>())
    , m_keyring(new PasswordKeyring(this))
    , m_forgetButtonTimer(new QTimer(this))
    , m_resetCooldownTimer(new QTimer(this))
{
    ui->setupUi(this);
    applyWindowStyle(this);

    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromLatin1(kApplicationName) + QLatin1Char(' ') + currentVersion());
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    placeWindow(this, QPoint(0, 0));

    // Named, so that tests can read and shorten the pauses instead of sitting them out.
    m_forgetButtonTimer->setObjectName(QStringLiteral("forget_button_timer"));
    m_forgetButtonTimer->setSingleShot(true);
    m_forgetButtonTimer->setInterval(kForgetButtonPauseMs);
    connect(m_forgetButtonTimer, &QTimer::timeout, this, [this] { ui->forget_button->setEnabled(true); });
    m_resetCooldownTimer->setObjectName(QStringLiteral("reset_cooldown_timer"));
    m_resetCooldownTimer->setSingleShot(true);
    m_resetCooldownTimer->setInterval(kResetCooldownMs);
    connect(m_resetCooldownTimer, &QTimer::timeout, this,
            [this] { setProperty(qPrintable(kSentPasswordProperty), 0); });

    connect(m_keyring, &PasswordKeyring::passwordRead, this, &LoginWindow::onRememberedPassword);
    connect(m_keyring, &PasswordKeyring::keyringUnavailable, this, &LoginWindow::onKeyringUnavailable);
    ui->remember_note->hide();
    loadRememberedLogin();

    ui->switch_locale_button->hide();
    ui->auth_footer->setText(QStringLiteral("Linux · %1").arg(currentVersion()));

    startDiscovery();

    // Return only: the keypad's Enter key is left to the focused widget.
    auto *loginShortcut = new QShortcut(QKeySequence(Qt::Key_Return), this);
    connect(loginShortcut, &QShortcut::activated, this, &LoginWindow::on_login_button_clicked);
}

LoginWindow::~LoginWindow() = default;

// --- button states -----------------------------------------------------------------

void LoginWindow::setReadyState()
{
    ui->login_button->setEnabled(true);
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

// --- remembered login --------------------------------------------------------------

void LoginWindow::loadRememberedLogin()
{
    ui->input_uname->setText(settingString(kUserNameKey));
    const bool remember = settingInt(kRememberKey) == 1;
    {
        const QSignalBlocker blocker(ui->remember_check_box);
        ui->remember_check_box->setChecked(remember);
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
        ui->input_upass->setText(password);
        m_keyring->store(password);
        return;
    }
    m_fillRememberedPassword = true;
    m_keyring->read();
}

void LoginWindow::onRememberedPassword(const QString &password)
{
    // Only the read made at construction fills the field, and never over what the
    // user typed in the meantime.
    if (!m_fillRememberedPassword)
        return;
    m_fillRememberedPassword = false;
    if (ui->remember_check_box->isChecked() && ui->input_upass->text().isEmpty())
        ui->input_upass->setText(password);
}

void LoginWindow::onKeyringUnavailable()
{
    m_fillRememberedPassword = false;
    ui->remember_note->show();
}

void LoginWindow::rememberLogin()
{
    const QString userName = ui->input_uname->text();
    if (ui->remember_check_box->isChecked() && !userName.isEmpty()) {
        setSettingString(kUserNameKey, userName);
        setSettingInt(kRememberKey, 1);
        m_keyring->store(ui->input_upass->text());
    } else {
        setSettingString(kUserNameKey, QString());
        setSettingInt(kRememberKey, 0);
        m_keyring->forget();
    }
}

void LoginWindow::on_remember_check_box_stateChanged(int arg1)
{
    setSettingInt(kRememberKey, arg1 > 0 ? 1 : 0);
    // Ticking the box is the moment to learn whether anything can be remembered here.
    if (arg1 > 0 && ui->remember_note->isHidden())
        m_keyring->read();
}

// --- gateway discovery -------------------------------------------------------------

void LoginWindow::startDiscovery()
{
    m_sites = loadSiteList();
    m_siteIndex = 0;
    m_lastFailureCode = 0;
    m_lastFailureMessage.clear();
    if (!apiBaseUrl().isEmpty()) {
        setReadyState();
        return;
    }
    setBusyState();
    fetchEntryDocument();
}

void LoginWindow::fetchEntryDocument()
{
    auto *client = new HttpUtils(this);
    connect(client, &HttpUtils::sendJsonRespons, this, &LoginWindow::getGateWayResult);
    connect(client, &HttpUtils::sendJsonRespons, client, &QObject::deleteLater);
    client->getEntryDocument(entryDocumentUrl(m_sites.at(m_siteIndex)));
}

void LoginWindow::getGateWayResult(const QJsonObject &returnJson, int returnCode)
{
    if (returnCode == 1) {
        const QString documentText = decodeEntryDocumentText(messageOf(returnJson));
        const QJsonObject document = parseEntryDocumentText(documentText);
        if (!document.contains(QStringLiteral("api_gateway"))) {
            showPlainMessage(this, QMessageBox::Warning, kErrorTitle, documentText);
            setReadyState();
            return;
        }
        adoptEntryDocument(document, documentText);
        setReadyState();
        return;
    }

    m_lastFailureCode = returnCode;
    m_lastFailureMessage = cutServiceText(messageOf(returnJson).trimmed());
    ++m_siteIndex;
    if (m_siteIndex < m_sites.size()) {
        fetchEntryDocument();
        return;
    }
    offerDiscoveryRetry();
}

void LoginWindow::adoptEntryDocument(const QJsonObject &document, const QString &documentText)
{
    applyEntryDocument(document);

    const UpdateResult update = evaluateUpdate(currentVersion(), document);
    if (update.state == 2)
        showUpdateNotice();
    else if (m_downloadDialog && programFilesMissing())
        showProgramFileDialog();

    const QJsonArray gateways = document.value(QStringLiteral("api_gateway")).toArray();
    if (gateways.isEmpty()) {
        showPlainMessage(this, QMessageBox::Warning, kErrorTitle, QStringLiteral("\t没有可用站点，请稍后重试。\t\n"));
        return;
    }
    m_gateways = usableGateways(gateways);
    if (m_gateways.isEmpty()) {
        showPlainMessage(this, QMessageBox::Warning, kErrorTitle, documentText);
        return;
    }
    // The first usable gateway, so that a document opening with an empty or
    // non-text entry still leads somewhere, and the failover index matches the list.
    setApiBaseUrl(m_gateways.first());
    if (m_siteIndex > 0)
        m_sites.swapItemsAt(m_siteIndex, 0);
    storeSiteList(m_sites);
}

void LoginWindow::offerDiscoveryRetry()
{
    // No parent: the box stands for the whole program, which ends with "退出".
    QMessageBox box(QMessageBox::Question, discoveryFailureTitle(m_lastFailureCode),
                    discoveryFailureText(m_lastFailureCode, m_lastFailureMessage),
                    QMessageBox::Yes | QMessageBox::No);
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("重试"));
    box.button(QMessageBox::No)->setText(QStringLiteral("退出"));
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) {
        close();
        return;
    }
    m_siteIndex = 0;
    m_lastFailureCode = 0;
    m_lastFailureMessage.clear();
    fetchEntryDocument();
}

// --- login -------------------------------------------------------------------------

void LoginWindow::on_login_button_clicked()
{
    if (apiBaseUrl().isEmpty()) {
        showAgain();
        showPlainMessage(this, QMessageBox::Warning, kErrorTitle, QStringLiteral("没有可用登录资源。"));
        return;
    }
    m_lastEmail = ui->input_uname->text();
    m_lastPassword = ui->input_upass->text();

    QString problem;
    if (m_lastEmail.isEmpty())
        problem = QStringLiteral("请输入用户名(email)。\t");
    else if (!isEmailAddress(m_lastEmail))
        problem = QStringLiteral("请使用email地址作为用户名。");
    else if (m_lastPassword.isEmpty())
        problem = QStringLiteral("密码不能为空。\t");
    if (!problem.isEmpty()) {
        showAgain();
        showPlainMessage(this, QMessageBox::Warning, kErrorTitle, problem);
        return;
    }

    ui->login_button->setEnabled(false);
    ui->login_button->setText(QStringLiteral("正在登录"));
    m_requestPath = QStringLiteral("app/login");
    m_requestBody = {{QStringLiteral("email"), m_lastEmail}, {QStringLiteral("password"), m_lastPassword}};
    sendLoginRequest();
}

void LoginWindow::on_try_free_button_clicked()
{
    m_requestPath = QStringLiteral("app/freeTrial");
    m_requestBody = {{QStringLiteral("email"), QString()}, {QStringLiteral("password"), QString()}};
    sendLoginRequest();
}

void LoginWindow::sendLoginRequest()
{
    if (programFilesMissing()) {
        showProgramFileDialog();
        setReadyState();
        return;
    }
    auto *client = new HttpUtils(this);
    connect(client, &HttpUtils::sendJsonRespons, this, &LoginWindow::loginRespons);
    connect(client, &HttpUtils::sendJsonRespons, client, &QObject::deleteLater);
    client->post(joinUrl(apiBaseUrl(), m_requestPath), m_requestBody, HttpUtils::SessionUse::WithoutSession);
}

void LoginWindow::loginRespons(const QJsonObject &returnJson, int returnCode)
{
    QString incomplete;
    if (returnCode == 200 && !applyLoginAnswer(returnJson, &incomplete)) {
        const QPointer<LoginWindow> self(this);
        showLoginFailure({{QStringLiteral("message"), incomplete}}, 1);
        if (self)
            setReadyState();
        return;
    }
    if (returnCode == 200) {
        rememberLogin();
        setSharedWindowPosition(geometry());
        ui->login_button->setEnabled(true);
        const QPointer<LoginWindow> self(this);
        emit loginSucceed();
        if (!self)
            return;
        QApplication::setQuitOnLastWindowClosed(false);
        hide();
        return;
    }
    if (returnCode > 4000) {
        showLoginFailure(returnJson, returnCode);
        setReadyState();
        return;
    }
    failOverOrGiveUp(returnJson, returnCode);
}

void LoginWindow::failOverOrGiveUp(const QJsonObject &returnJson, int returnCode)
{
    ++m_gatewayIndex;
    if (m_gatewayIndex < m_gateways.size()) {
        setApiBaseUrl(m_gateways.at(m_gatewayIndex));
        ui->login_button->setEnabled(true);
        sendLoginRequest();
        return;
    }
    m_gatewayIndex = 0;
    showLoginFailure(returnJson, returnCode);
    setReadyState();
}

void LoginWindow::showLoginFailure(const QJsonObject &returnJson, int returnCode)
{
    showAgain();
    showPlainMessage(this, QMessageBox::Warning, kErrorTitle,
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
        showPlainMessage(this, QMessageBox::Warning, kErrorTitle, problem);
        return;
    }

    ui->forget_button->setEnabled(false);
    auto *client = new HttpUtils(this);
    connect(client, &HttpUtils::sendJsonRespons, this, &LoginWindow::forgetRespons);
    connect(client, &HttpUtils::sendJsonRespons, client, &QObject::deleteLater);
    client->postRelative(QStringLiteral("app/pwresetRequest"), {{QStringLiteral("email"), email}},
                         HttpUtils::SessionUse::WithoutSession);
    m_forgetButtonTimer->start();
}

void LoginWindow::forgetRespons(const QJsonObject &returnJson, int returnCode)
{
    if (returnCode != 200)
        return;
    // The pause runs from the service's answer, not from when the user read the box.
    setProperty(qPrintable(kSentPasswordProperty), 1);
    m_resetCooldownTimer->start();
    showPlainMessage(this, QMessageBox::Warning, QStringLiteral("提示"), messageOf(returnJson));
}

// --- registration ------------------------------------------------------------------

void LoginWindow::on_register_button_clicked()
{
    openRegisterDialog();
}

void LoginWindow::registerFromPanel()
{
    m_fromPanel = true;
    openRegisterDialog();
}

void LoginWindow::openRegisterDialog()
{
    auto *dialog = new DialogRegister(this);
    connect(dialog, &DialogRegister::registerSucceed, this, &LoginWindow::registerToLogin);
    connect(dialog, &DialogRegister::registerCanceled, this, &LoginWindow::onRegCanceled);
    placeWindow(dialog, sharedWindowPosition().topLeft());
    dialog->show();
    hide();
}

void LoginWindow::registerToLogin(const QString &userName, const QString &password)
{
    if (m_fromPanel)
        hide();
    ui->input_uname->setText(userName);
    ui->input_upass->setText(password);
    on_login_button_clicked();
}

void LoginWindow::onRegCanceled()
{
    if (m_fromPanel) {
        QApplication::setQuitOnLastWindowClosed(false);
        emit registerCanceled();
        hide();
        return;
    }
    placeWindow(this, sharedWindowPosition().topLeft());
    show();
    activateWindow();
}

// --- download dialog ---------------------------------------------------------------

DialogDownload *LoginWindow::downloadDialog()
{
    if (!m_downloadDialog)
        m_downloadDialog = new DialogDownload(this);
    return m_downloadDialog;
}

void LoginWindow::showProgramFileDialog()
{
    DialogDownload *dialog = downloadDialog();
    dialog->setDownloadUrl(clientDownloadUrl());
    dialog->setTexts(QStringLiteral("启动错误"),
                     isWebUrl(clientDownloadUrl())
                         ? QStringLiteral("程序文件缺失，请点击下载按钮重新安装。")
                         : QStringLiteral("程序文件缺失，暂未获取到有效下载地址，请稍后重试或重新安装。"));
    dialog->show();
}

void LoginWindow::showUpdateNotice()
{
    const UpdateResult update = evaluateUpdate(currentVersion(), entryDocument());
    DialogDownload *dialog = downloadDialog();
    dialog->setTexts(QStringLiteral("版本升级"), update.message);
    dialog->setDownloadUrl(update.downloadUrl);
    dialog->show();
}

// --- window events -----------------------------------------------------------------

void LoginWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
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
    emit loginWindowClosed();
    event->accept();
}
