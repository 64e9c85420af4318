#pragma once

#include "service/controlprotocol.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

class QLocalSocket;

// One connection accepted on the single-instance socket. It reads at most one request
// line and then either asks for the window (a later start that hung up without a word),
// hands on a command, or refuses what it read: logged by reason, never by content, and
// answered with a failure line. It deletes itself once it is done.
class ControlConnection : public QObject
{
    Q_OBJECT
public:
    // Takes `socket` over.
    explicit ControlConnection(QLocalSocket *socket, QObject *parent = nullptr);

    const ControlRequest &request() const { return m_request; }
    // Sends the answer to the command and hangs up. Later calls do nothing.
    void answer(const ControlReply &reply);

    // How long a connection may take to send its line (or to hang up) before it counts as
    // a later start of the windowed client, which sends nothing.
    static constexpr int kReadTimeoutMs = 1000;

signals:
    void raiseRequested();
    void commandReceived(ControlConnection *connection);

private:
    void readLine();
    void onDisconnected();
    void onTimeout();
    void refuse(const QString &reason);
    void finish();

    QLocalSocket *m_socket;
    QTimer m_timer;
    QByteArray m_buffer;
    ControlRequest m_request;
    bool m_read = false;
    bool m_done = false;
};
