/*
 * Copies a ConnectionPresentation onto the panel's widgets and picks the tray icon; it keeps only
 * the generated UI pointer and decides nothing itself.
 */
#include "ui/connectionview.h"
#include "ui_mainpanel.h"

#include "ui/connectionpresentation.h"
#include "ui/trayholder.h"

#include <QIcon>
#include <QStyle>

namespace {

void repolish(QWidget *widget)
{
    // Setting a dynamic property does not restyle a widget. Unpolishing and polishing again makes
    // the style sheet re-read property selectors such as online and failed.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

} // namespace

ConnectionView::ConnectionView(Ui::MainPanel *ui)
    : ui(ui)
{
}

void ConnectionView::show(const ConnectionPresentation &shown, bool online, TrayHolder *tray)
{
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
    // Without a session there is no tray, and only the widgets change.
    if (tray)
        tray->setIcon(QIcon(online ? QStringLiteral(":/images/tray_on.png") : QStringLiteral(":/images/tray_off.png")));
}
