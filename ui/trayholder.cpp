/*
 * A tray icon whose context menu either emits a signal (connect/disconnect, quit) or acts directly
 * (show the connection log, restore the main window, open the log folder). The constructor builds
 * the menu, which also creates the log window, so attachEngine() finds it and queues the engine's
 * log lines into it. connectionChanged() keeps the switch entry's label in step with the
 * connection. On destruction the log window is scheduled for deletion and the menu is emptied.
 */
#include "ui/trayholder.h"

#include "log/eventlog.h"

#include <QAction>
#include <QDesktopServices>
#include <QIcon>
#include <QMenu>
#include <QUrl>
#include <QWidget>

TrayHolder::TrayHolder(QWidget *parent)
    : QSystemTrayIcon(parent)
    , m_window(parent)
{
    setIcon(QIcon(QStringLiteral(":/images/tray_off.png")));
    buildMenu();
}

TrayHolder::~TrayHolder()
{
    if (m_journal)
        m_journal->deleteLater();
    // On a D-Bus panel each entry has a platform menu item that Qt deletes only when the
    // entry leaves the menu, not with the menu: empty it, or every session leaks its entries.
    if (QMenu *menu = contextMenu())
        menu->clear();
}

void TrayHolder::buildMenu()
{
    auto *menu = new QMenu(m_window);
    m_switchAction = new QAction(tr("连接"), this);
    connect(m_switchAction, &QAction::triggered, this, &TrayHolder::trigger_switch_connect);
    menu->addAction(m_switchAction);
    menu->addSeparator();
    if (!m_journal)
        m_journal = new JournalWindow;
    menu->addAction(tr("查看连接日志"), this, &TrayHolder::trigger_show_journalWindow);
    menu->addSeparator();
    menu->addAction(tr("打开日志目录"), this, &TrayHolder::openLogDirectory);
    menu->addSeparator();
    menu->addAction(tr("还原窗口~"), this, &TrayHolder::trigger_restore_window);
    menu->addSeparator();
    menu->addAction(tr("退出~"), this, &TrayHolder::trigger_action_quit);
    setContextMenu(menu);
    // The menu's parent is the window, not the tray, so without this it would outlive the tray.
    connect(this, &QObject::destroyed, menu, &QObject::deleteLater);
}

void TrayHolder::attachEngine(const QPointer<ProxyHelper> &engine)
{
    // Does nothing if the engine is already gone or the log window was deleted.
    if (!engine || !m_journal)
        return;
    // Queued so that a burst of core output never blocks the engine.
    connect(engine.data(), &ProxyHelper::logMessage, m_journal.data(), &JournalWindow::appendLogMessage,
            Qt::QueuedConnection);
}

bool TrayHolder::notify(const QString &title, const QString &text)
{
    // Returns false without showing anything when the icon is hidden or there is no tray;
    // otherwise the message stays up to 10 seconds.
    if (!isVisible() || !QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    showMessage(title, text, QSystemTrayIcon::Warning, 10000);
    return true;
}

void TrayHolder::connectionChanged(bool toggle)
{
    // True means connected, so the entry then offers to disconnect.
    m_switchAction->setText(toggle ? tr("断开") : tr("连接"));
}

void TrayHolder::trigger_switch_connect()
{
    emit action_switch_connection();
}

void TrayHolder::trigger_show_journalWindow()
{
    if (!m_journal)
        return;
    m_journal->show();
    m_journal->activateWindow();
}

void TrayHolder::trigger_restore_window()
{
    if (!m_window)
        return;
    m_window->show();
    m_window->activateWindow();
}

void TrayHolder::trigger_action_quit()
{
    // Hiding first makes notify() return false for anything sent while quitting.
    hide();
    emit action_quit();
}

void TrayHolder::openLogDirectory()
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(logDirectory()));
}
