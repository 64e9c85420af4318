#include "ui/closetotray.h"

#include "ui/trayholder.h"

#include <QCoreApplication>
#include <QMessageBox>

CloseToTray::CloseToTray(QWidget *panel)
    : QObject(panel)
    , m_panel(panel)
{
}

CloseToTray::Closing CloseToTray::handleClose(TrayHolder *tray)
{
    if (!tray)
        return Closing::Close;
    // Without a notification area a hidden panel could not be reached again while it
    // still holds the user's proxy, so it goes to the task bar instead.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        showNotice(tray, true);
        return Closing::Minimise;
    }
    if (!m_noticeShown) {
        showNotice(tray, false);
        if (tray->isVisible())
            return Closing::Hide;
    }
    return Closing::Close;
}

// The notice is the panel's, and so are its texts.
void CloseToTray::showNotice(TrayHolder *tray, bool minimised)
{
    if (m_noticeShown)
        return;
    m_noticeShown = true;
    if (!minimised) {
        tray->showMessage(QCoreApplication::translate("MainPanel", "提示"),
                          QCoreApplication::translate("MainPanel", "Brallenvox正在后台运行"),
                          QSystemTrayIcon::Information, 1000);
        return;
    }
    auto *box = new QMessageBox(
        QMessageBox::Information, QCoreApplication::translate("MainPanel", "提示"),
        QCoreApplication::translate("MainPanel", "Brallenvox正在后台运行，窗口已最小化到任务栏；退出请使用菜单中的“退出”。"),
        QMessageBox::Ok, m_panel);
    box->setObjectName(QStringLiteral("close_notice"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
