#pragma once

#include <QObject>
#include <QString>

class BoxQueue;
class QWidget;

// What the panel tells about programs that do not follow the system proxy. On desktops
// whose programs read no proxy settings store (XFCE, LXQt, sway, ...) the client's
// system proxy reaches only some programs: after the first connection there it says so
// once per user, and on every desktop it copies the shell lines that point a terminal's
// programs at the local proxy.
class TerminalProxyAdvice : public QObject
{
    Q_OBJECT

public:
    // `window` shows the boxes and owns this object; `localPort` is the engine's local
    // proxy port; `setsSystemProxy` is false when the engine leaves the system proxy
    // alone, and nothing then needs explaining.
    TerminalProxyAdvice(QWidget *window, int localPort, bool setsSystemProxy);

    // The lines for a POSIX shell that make programs which follow the proxy environment
    // variables use the local proxy at `localPort`, each ending in a newline.
    static QString shellLines(int localPort);

    // Settings key that records the note has been shown to this user.
    static QString noteShownKey();

public slots:
    // The engine connected: the first time on a desktop without a store, the note.
    void connectionEstablished();
    // Copies shellLines() to the clipboard and says so.
    void copyShellLines();

private:
    void showNote();

    BoxQueue *m_boxes = nullptr;
    int m_localPort = 0;
    bool m_setsSystemProxy = true;
};
