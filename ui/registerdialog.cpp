#include "ui/registerdialog.h"

#include "log/applicationidentity.h"
#include "service/deviceidentity.h"
#include "service/httputils.h"
#include "service/session.h"
#include "ui/plainmessagebox.h"
#include "ui/windowstyle.h"
#include "ui_registerdialog.h"

#include <QCloseEvent>
#include <QMoveEvent>

namespace {

const QString kErrorTitle = QStringLiteral("错误");

QString applicationTitle()
{
    return QString::fromLatin1(kApplicationName) + QLatin1Char(' ') + QString::fromLatin1(kApplicationVersion);
}

} // namespace

RegisterDialog::RegisterDialog(QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::RegisterDialog>())
{
    ui->setupUi(this);
    applyWindowStyle(this);
    ui->auth_footer->setText(QStringLiteral("Linux · %1").arg(QString::fromLatin1(kApplicationVersion)));
    setWindowTitle(applicationTitle());
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
}

RegisterDialog::~RegisterDialog() = default;

void RegisterDialog::reject()
{
    close();
}

void RegisterDialog::on_cannelButton_clicked()
{
    close();
}

void RegisterDialog::on_regsubButton_clicked()
{
    m_email = ui->r_uname->text();
    m_password = ui->r_upass->text();
    if (m_email.isEmpty()) {
        showPlainWarning(this, kErrorTitle, QStringLiteral("请输入用户名(email)。\t"));
        return;
    }
    if (!isEmailAddress(m_email)) {
        showPlainWarning(this, kErrorTitle, QStringLiteral("请使用email地址作为用户名。\t"));
        return;
    }
    if (m_password.isEmpty()) {
        showPlainWarning(this, kErrorTitle, QStringLiteral("密码不能为空。\t"));
        return;
    }

    ui->regsubButton->setEnabled(false);
    auto *client = new HttpUtils(this);
    connect(client, &HttpUtils::sendJsonRespons, this, &RegisterDialog::regRespons);
    connect(client, &HttpUtils::sendJsonRespons, client, &QObject::deleteLater);
    client->postRelative(QStringLiteral("app/register"),
                         {{QStringLiteral("email"), m_email}, {QStringLiteral("password"), m_password}});
}

void RegisterDialog::regRespons(const QJsonObject &returnJson, int returnCode)
{
    if (returnCode == 200) {
        // Hidden, not closed: a successful registration is no cancellation.
        hide();
        emit registerSucceed(m_email, m_password);
        deleteLater();
        return;
    }
    showPlainWarning(this, kErrorTitle,
                     QStringLiteral("\n注册失败: ") + returnJson.value(QStringLiteral("message")).toString()
                         + QLatin1Char('(') + QString::number(returnCode) + QStringLiteral(") \t\n"));
    ui->regsubButton->setEnabled(true);
}

void RegisterDialog::moveEvent(QMoveEvent *event)
{
    setSharedWindowPosition(geometry());
    event->accept();
}

void RegisterDialog::closeEvent(QCloseEvent *event)
{
    emit registerCanceled();
    event->accept();
}
