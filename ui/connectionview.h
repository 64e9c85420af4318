#pragma once

struct ConnectionPresentation;
class TrayHolder;

namespace Ui {
class MainPanel;
}

// Draws one state of the connection on the panel: the round button, the status line
// with its hint, the chip beside the title, and the tray icon. It fills widgets of the
// panel, which owns them.
class ConnectionView
{
public:
    explicit ConnectionView(Ui::MainPanel *ui);

    // `online` picks the tray icon; `tray` is the session's, null without a session.
    void show(const ConnectionPresentation &shown, bool online, TrayHolder *tray);

private:
    Ui::MainPanel *ui;
};
