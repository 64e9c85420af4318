#include "ui/remotecontrol.h"

#include "proxy/node.h"
#include "service/controlconnection.h"
#include "service/session.h"
#include "ui/mainpanel.h"

#include <QMetaEnum>
#include <QTimer>

namespace {

QString stateName(ProxyHelper::State state)
{
    return QString::fromLatin1(QMetaEnum::fromType<ProxyHelper::State>().valueToKey(state)).toLower();
}

} // namespace

RemoteControl::RemoteControl(MainPanel *panel, QObject *parent)
    : QObject(parent)
    , m_panel(panel)
{
    connect(panel->engine(), &ProxyHelper::stateChanged, this, &RemoteControl::onStateChanged);
    connect(panel, &MainPanel::connectionWarning, this, &RemoteControl::onWarning);
}

bool RemoteControl::signedIn() const
{
    return m_panel && sessionReady() && !m_panel->loginWindow();
}

ControlReply RemoteControl::statusReply() const
{
    ControlReply reply;
    reply.signedIn = signedIn();
    if (!m_panel)
        return reply;
    const ProxyHelper *engine = m_panel->engine();
    reply.state = reply.signedIn ? stateName(engine->state()) : QStringLiteral("signed_out");
    reply.port = engine->localPort();
    if (reply.signedIn) {
        const Node &node = m_panel->currentNode();
        reply.node = node.chineseName;
        reply.nodeId = static_cast<int>(node.id);
    }
    return reply;
}

void RemoteControl::answer(ControlConnection *connection, bool ok, const QString &message)
{
    for (int i = m_pending.size() - 1; i >= 0; --i) {
        if (!m_pending.at(i).connection || m_pending.at(i).connection == connection)
            m_pending.removeAt(i);
    }
    if (!connection)
        return;
    ControlReply reply = statusReply();
    reply.ok = ok;
    reply.message = message;
    connection->answer(reply);
}

void RemoteControl::handle(ControlConnection *connection)
{
    const ControlRequest request = connection->request();
    if (request.command == ControlCommand::Status) {
        answer(connection, true);
        return;
    }
    if (!signedIn()) {
        answer(connection, false, tr("Not signed in"));
        return;
    }
    const ProxyHelper::State state = m_panel->engine()->state();
    const bool idle = state == ProxyHelper::Disconnected || state == ProxyHelper::Failed;
    switch (request.command) {
    case ControlCommand::Status:
        break;
    case ControlCommand::Connect:
        // Selecting is what the user does in the selector: while a connection is up or on
        // its way, the engine switches over to the node (or stops, for an unusable one).
        if (request.nodeId > 0 && !m_panel->selectNode(request.nodeId)) {
            answer(connection, false, tr("No node %1 in the node list").arg(request.nodeId));
            return;
        }
        switch (m_panel->engine()->state()) {
        case ProxyHelper::Connected:
            answer(connection, true);
            return;
        case ProxyHelper::Disconnected:
        case ProxyHelper::Failed:
            pressButton(connection, request.command);
            return;
        default:
            m_pending.append({connection, request.command});
            return;
        }
    case ControlCommand::Disconnect:
        if (idle) {
            answer(connection, true);
            return;
        }
        pressButton(connection, request.command);
        return;
    case ControlCommand::Toggle:
        pressButton(connection, request.command);
        // Pressed while the connection ends, the button asks for that end once more and
        // nothing changes that could be waited for: the press took effect already.
        if (state == ProxyHelper::Stopping)
            answer(connection, true);
        return;
    }
}

void RemoteControl::pressButton(ControlConnection *connection, ControlCommand command)
{
    m_pending.append({connection, command});
    // Queued, so that a refusal box the press opens runs its own event loop outside this
    // call; the outcome arrives through the engine's state or the panel's warning.
    QMetaObject::invokeMethod(m_panel.data(), &MainPanel::on_service_button_clicked, Qt::QueuedConnection);
}

void RemoteControl::onStateChanged(ProxyHelper::State state)
{
    const QList<Pending> pending = m_pending;
    for (const Pending &entry : pending) {
        if (!entry.connection)
            continue;
        switch (entry.command) {
        case ControlCommand::Status:
            break;
        case ControlCommand::Connect:
            if (state == ProxyHelper::Connected)
                answer(entry.connection, true);
            break;
        case ControlCommand::Disconnect:
            if (state == ProxyHelper::Disconnected)
                answer(entry.connection, true);
            break;
        case ControlCommand::Toggle:
            answer(entry.connection, true);
            break;
        }
    }
    if (state != ProxyHelper::Disconnected && state != ProxyHelper::Failed)
        return;
    // An end of the connection may not be the end of the command: a restart (another node
    // that cannot be switched to, a new core log level) passes through Disconnected and
    // starts again from a call the engine queues right after this signal, and a failure's
    // reason follows its state change. So the commands waiting now are looked at again
    // only after what the engine queued has run, and answered then if nothing came back.
    QList<QPointer<ControlConnection>> waiting;
    for (const Pending &entry : qAsConst(m_pending)) {
        if (entry.command == ControlCommand::Connect || entry.command == ControlCommand::Disconnect)
            waiting.append(entry.connection);
    }
    if (waiting.isEmpty())
        return;
    QTimer::singleShot(0, this, [this, waiting] {
        QTimer::singleShot(0, this, [this, waiting] { failEndedCommands(waiting); });
    });
}

void RemoteControl::failEndedCommands(const QList<QPointer<ControlConnection>> &waiting)
{
    if (!m_panel)
        return;
    const ProxyHelper::State state = m_panel->engine()->state();
    if (state != ProxyHelper::Disconnected && state != ProxyHelper::Failed)
        return;
    const QList<Pending> pending = m_pending;
    for (const Pending &entry : pending) {
        if (!entry.connection || !waiting.contains(entry.connection))
            continue;
        if (entry.command == ControlCommand::Connect)
            answer(entry.connection, false,
                   state == ProxyHelper::Failed ? tr("The connection failed") : tr("The connection attempt was cancelled"));
        else if (entry.command == ControlCommand::Disconnect && state == ProxyHelper::Failed)
            answer(entry.connection, false, tr("The connection ended in failure"));
    }
}

void RemoteControl::onWarning(const QString &message)
{
    // Refusals, failures and a disconnect that could not put the proxy settings back all
    // end what is waiting, whatever it waited for.
    const QList<Pending> pending = m_pending;
    for (const Pending &entry : pending)
        answer(entry.connection, false, message);
}
