/*
 * Runs one update check at a time for a menu entry. start() builds an UpdateChecker from the
 * stored timeout and the URLs derived from the built-in site, then greys and relabels the entry.
 * completed() or cancel() gives the entry back. The checker sits in a QPointer, so once it is gone
 * start() can run again.
 */
#include "ui/menuupdatecheck.h"

#include "log/applicationidentity.h"
#include "service/sitelist.h"
#include "ui/downloaddialog.h"

#include <QAction>
#include <QCoreApplication>
#include <QWidget>

MenuUpdateCheck::MenuUpdateCheck(QAction *menuEntry, QWidget *panel)
    : QObject(panel)
    , m_menuEntry(menuEntry)
    , m_panel(panel)
    , m_timeoutMs(UpdateCheckerConfig().timeoutMs)
    , m_builtInSite(QString::fromLatin1(kBuiltInWebsiteUrl))
{
}

void MenuUpdateCheck::start()
{
    // A start() while a checker exists changes nothing.
    if (m_checker)
        return;

    UpdateCheckerConfig config;
    config.timeoutMs = m_timeoutMs;
    config.urls = updateCheckEntryUrls(m_builtInSite);

    m_checker = new UpdateChecker(config, this);
    m_menuEntry->setEnabled(false);
    m_menuEntry->setText(QCoreApplication::translate("MainPanel", "正在检查更新…"));
    connect(m_checker, &UpdateChecker::completed, this, &MenuUpdateCheck::completed);
    m_checker->start(QString::fromLatin1(kApplicationVersion));
}

void MenuUpdateCheck::cancel()
{
    if (m_checker)
        delete m_checker.data();
    enableMenuEntry();
}

void MenuUpdateCheck::completed(const UpdateResult &result)
{
    if (m_checker) {
        // deleteLater, not delete: this slot runs inside the checker's own signal.
        m_checker->deleteLater();
        m_checker.clear();
    }
    enableMenuEntry();

    auto *dialog = new DialogDownload(m_panel);
    // State 0 titles the dialog as a failure; any other state as an update.
    dialog->setTexts(result.state == 0 ? QCoreApplication::translate("MainPanel", "检查更新失败")
                                       : QCoreApplication::translate("MainPanel", "客户端更新"),
                     result.message);
    dialog->setDownloadUrl(result.downloadUrl);
    dialog->show();
}

void MenuUpdateCheck::enableMenuEntry()
{
    m_menuEntry->setEnabled(true);
    m_menuEntry->setText(QCoreApplication::translate("MainPanel", "检查更新"));
}
