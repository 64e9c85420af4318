/*
 * Runs the account registration form: it checks the address and password locally, posts them to
 * the service without a session, and reports how that went. The submit button stays disabled while
 * a request is out. The reply slot either hides the dialog, emits registerSucceed and deletes it,
 * or turns the button back on and queues a warning box. Every close path (the cancel button,
 * Escape through reject, the title bar) runs closeEvent, which emits registerCanceled.
 */
#include "ui/registerdialog.h"

#include "log/applicationidentity.h"
#include "service/accountinput.h"
#include "service/httputils.h"
#include "service/session.h"
#include "ui/boxqueue.h"
#include "ui/windowstyle.h"
#include "ui_registerdialog.h"

#include <QCloseEvent>
#include <QMoveEvent>

namespace {

const QString kErrorTitle = QStringLiteral("错误");
// The service's code for a refused token; the registration carries no session, so a
// refusal the client could not settle is reported as this code.
constexpr int kTokenRefusedCode = 4004;

QString applicationTitle()
{
    return QString::fromLatin1(kApplicationName) + QLatin1Char(' ') + QString::fromLatin1(kApplicationVersion);
}

} // namespace

DialogRegister::DialogRegister(QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::DialogRegister>())
    , m_messages(new BoxQueue(this))
{
    ui->setupUi(this);
    applyWindowStyle(this);
    ui->auth_footer->setText(QStringLiteral("Linux · %1").arg(QString::fromLatin1(kApplicationVersion)));
    setWindowTitle(applicationTitle());
    // Deleting on close frees the dialog after any cancellation; success never closes it, so
    // regRespons deletes it itself.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
}

DialogRegister::~DialogRegister() = default;

void DialogRegister::reject()
{
    close();
}

void DialogRegister::on_cannelButton_clicked()
{
    close();
}

void DialogRegister::on_regsubButton_clicked()
{
    m_email = ui->r_uname->text();
    m_password = ui->r_upass->text();
    if (m_email.isEmpty()) {
        m_messages->show(QMessageBox::Warning, kErrorTitle, QStringLiteral("请输入用户名(email)。\t"));
        return;
    }
    if (!isEmailAddress(m_email)) {
        m_messages->show(QMessageBox::Warning, kErrorTitle, QStringLiteral("请使用email地址作为用户名。\t"));
        return;
    }
    if (m_password.isEmpty()) {
        m_messages->show(QMessageBox::Warning, kErrorTitle, QStringLiteral("密码不能为空。\t"));
        return;
    }

    // Stays disabled so a second click cannot send a second registration; only regRespons turns it
    // back on.
    ui->regsubButton->setEnabled(false);
    auto *client = new HttpUtils(this);
    connect(client, &HttpUtils::sendJsonRespons, this, &DialogRegister::regRespons);
    connect(client, &HttpUtils::tokenInvalid, this,
            [this] { regRespons({{QStringLiteral("code"), kTokenRefusedCode}}, kTokenRefusedCode); });
    // The client deletes itself after either of its two reply signals.
    connect(client, &HttpUtils::sendJsonRespons, client, &QObject::deleteLater);
    connect(client, &HttpUtils::tokenInvalid, client, &QObject::deleteLater);
    client->postRelative(QStringLiteral("app/register"),
                         {{QStringLiteral("email"), m_email}, {QStringLiteral("password"), m_password}},
                         HttpUtils::SessionUse::WithoutSession);
}

void DialogRegister::regRespons(const QJsonObject &returnJson, int returnCode)
{
    if (returnCode == 200) {
        // Hidden, not closed: a successful registration is no cancellation.
        hide();
        emit registerSucceed(m_email, m_password);
        // WA_DeleteOnClose does not act on a hidden dialog, so the deletion is asked for here.
        deleteLater();
        return;
    }
    ui->regsubButton->setEnabled(true);
    // For example, a refused token arrives without a message field and reads as an empty message
    // followed by (4004).
    m_messages->show(QMessageBox::Warning, kErrorTitle,
                     QStringLiteral("\n注册失败: ") + returnJson.value(QStringLiteral("message")).toString()
                         + QLatin1Char('(') + QString::number(returnCode) + QStringLiteral(") \t\n"));
}

void DialogRegister::moveEvent(QMoveEvent *event)
{
    // Records where this window is so that the next window can open at the same place.
    setSharedWindowPosition(geometry());
    event->accept();
}

void DialogRegister::closeEvent(QCloseEvent *event)
{
    emit registerCanceled();
    event->accept();
}
