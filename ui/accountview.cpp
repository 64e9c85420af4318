/*
 * Fills the account side of the panel's sidebar from the session store. missingData is a static
 * check the caller runs first: it reports the first gap as a warning text. show() writes the name,
 * level, membership button text, end date, days left, a membership hint and the node count.
 * clear() puts back the signed-out look.
 */
#include "ui/accountview.h"
#include "ui_mainpanel.h"

#include "service/session.h"
#include "ui/servicetext.h"

#include <QDate>
#include <QDateTime>

namespace {

// Membership means a level above 2, while missingData rejects any level below 1.
bool isMember()
{
    return vipLevel() > 2;
}

} // namespace

AccountView::AccountView(Ui::MainPanel *ui)
    : ui(ui)
{
}

// The checks run in a fixed order (gateway URL, level, nodes), and only the first failing one is
// returned.
QString AccountView::missingData()
{
    // Only the first gap is told.
    if (apiBaseUrl().isEmpty())
        return tr("无法获取网关接口，请重新登录。");
    if (vipLevel() < 1)
        return tr("用户数据错误，请重新登录。");
    if (nodes().isEmpty())
        return tr("没有可用节点，请重新登录。");
    return QString();
}

void AccountView::show()
{
    ui->show_user_name->setText(userName());
    ui->show_user_name->setToolTip(plainToolTip(userName()));
    const bool member = isMember();
    ui->charge_button->setText(member ? tr("续费会员") : tr("开通会员"));
    ui->show_user_level->setText(vipName());

    QString hint = member ? QString() : tr("开通会员，即可使用更多线路。");
    // The style is reset on each call because an earlier show() may have set the warning colour.
    ui->show_alive_days->setStyleSheet(QString());
    const QString end = period();
    // An end date beginning with 2099 is shown as the long-term text, with no day count.
    if (end.startsWith(QLatin1String("2099"))) {
        ui->show_end_day->setText(tr("长期"));
        ui->show_alive_days->setText(QStringLiteral("—"));
    } else {
        ui->show_end_day->setText(end);
        const QDate endDate = QDate::fromString(end, QStringLiteral("yyyy-MM-dd"));
        const QDateTime endTime(endDate, QTime(0, 0));
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // Days are counted only when the date parses as yyyy-MM-dd and its local midnight is still
        // ahead. An end tomorrow gives 1. Under 6 days, the count is coloured and members get a
        // renewal hint; past or unparsable dates show a dash.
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
    // The hint is hidden when empty, which happens only for a member whose end is 6 or more days
    // away or long-term.
    ui->membership_hint->setVisible(!hint.isEmpty());
    ui->show_alive_sites->setText(QString::number(nodes().size()));
}

void AccountView::clear()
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
}
