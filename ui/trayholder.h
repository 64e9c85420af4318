#pragma once

#include "proxy/proxyhelper.h"
#include "ui/journalwindow.h"

#include <QPointer>
#include <QSystemTrayIcon>

class QAction;
class QWidget;

// The notification-area icon of a signed-in session, with the connect/disconnect entry,
// the connection log, the log folder, restoring the main window and quitting.
class TrayHolder : public QSystemTrayIcon
{
    Q_OBJECT

public:
    explicit TrayHolder(QWidget *parent = nullptr);
    ~TrayHolder() override;

    // Routes the engine's log lines to the connection log window.
    void attachEngine(const QPointer<ProxyHelper> &engine);

    QAction *switchAction() const { return m_switchAction; }

    // Tells the user `text` in a notification from the icon, when the desktop shows the
    // icon at all; false when it does not, and nobody was told.
    bool notify(const QString &title, const QString &text);
    JournalWindow *journal() const { return m_journal; }

signals:
    void action_switch_connection();
    void action_quit();

public slots:
    void connectionChanged(bool toggle);
    void trigger_switch_connect();
    void trigger_show_journalWindow();
    void trigger_restore_window();
    void trigger_action_quit();

private:
    void buildMenu();
    void openLogDirectory();

    QPointer<QWidget> m_window;
    // Top-level without a parent; lives exactly as long as the tray, so a new session
    // starts with an empty log.
    QPointer<JournalWindow> m_journal;
    QAction *m_switchAction = nullptr;
};
