#pragma once

#include <QObject>

class TrayHolder;
class QWidget;

// What closing the panel does while a session holds the user's proxy: the panel goes to
// the tray, or to the task bar where there is no notification area, and says so the
// first time.
class CloseToTray : public QObject
{
    Q_OBJECT

public:
    enum class Closing { Close, Hide, Minimise };

    // `panel` owns this object and the notice box.
    explicit CloseToTray(QWidget *panel);

    // How a close of the panel ends with `tray`, the session's tray (null without a
    // session); shows the notice when it is the first.
    Closing handleClose(TrayHolder *tray);

private:
    void showNotice(TrayHolder *tray, bool minimised);

    QWidget *m_panel;
    bool m_noticeShown = false;
};
