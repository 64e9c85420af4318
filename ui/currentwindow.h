#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

// Which window of the program is current, the one a second start of the program brings
// to the front, and whether closing the last window ends the program. There is one per
// application, as the flag it keeps (QGuiApplication::quitOnLastWindowClosed) is the
// application's; every window that changes either asks it.
//
// While nobody is signed in the login window is current and closing it quits. Once a
// session is open the panel is current and closing windows leaves the program running in
// the tray, still holding the user's proxy, until the user quits from a menu.
class CurrentWindow : public QObject
{
    Q_OBJECT

public:
    // The application's, made on first use as a child of the application object.
    static CurrentWindow *instance();

    QWidget *window() const;
    bool closingQuits() const;

    // Start-up, before any window: closing the first one ends the program.
    void reset();
    // Nobody is signed in, or a session without an account registers: `window` asks for
    // an account, and closing it quits.
    void showSignIn(QWidget *window);
    // A session is open in `window`: closing windows leaves the program running.
    void showSession(QWidget *window);
    // A session opens or goes on while the current window stays: a sign-in has just
    // succeeded, or a window opens over the panel.
    void keepRunning();

signals:
    void currentWindowChanged(QWidget *window);

private:
    explicit CurrentWindow(QObject *application);
    void makeCurrent(QWidget *window, bool closingQuits);

    QPointer<QWidget> m_window;
};
