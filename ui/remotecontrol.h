#pragma once

#include "proxy/proxyhelper.h"
#include "service/controlprotocol.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class ControlConnection;
class MainPanel;

// Carries out the command line's requests on the running client through the panel's own
// controls: the node selector and the connection button, with their rules for usable
// nodes and membership and their boxes. Each command is answered once the state it asked
// for is reached or refused:
// - status: at once;
// - connect: when the engine is Connected (at once when it already is, on the requested
//   node), or when the attempt is refused, fails or is cancelled;
// - disconnect: when the engine is Disconnected (or Failed), at once when it already is;
// - toggle: as soon as the button's press took effect, that is the first state change it
//   caused (Starting, or Stopping), or when it was refused.
class RemoteControl : public QObject
{
    Q_OBJECT
public:
    explicit RemoteControl(MainPanel *panel, QObject *parent = nullptr);

    void handle(ControlConnection *connection);

private:
    struct Pending
    {
        QPointer<ControlConnection> connection;
        ControlCommand command = ControlCommand::Status;
    };

    bool signedIn() const;
    ControlReply statusReply() const;
    void answer(ControlConnection *connection, bool ok, const QString &message = QString());
    void pressButton(ControlConnection *connection, ControlCommand command);
    void onStateChanged(ProxyHelper::State state);
    void onWarning(const QString &message);
    void failEndedCommands(const QList<QPointer<ControlConnection>> &waiting);

    QPointer<MainPanel> m_panel;
    QList<Pending> m_pending;
};
