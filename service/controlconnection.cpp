#include "service/controlconnection.h"

#include "log/eventlog.h"
#include "service/peercredentials.h"

#include <QJsonObject>
#include <QLocalSocket>

ControlConnection::ControlConnection(QLocalSocket *socket, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
{
    m_socket->setParent(this);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ControlConnection::onTimeout);
    connect(m_socket, &QLocalSocket::readyRead, this, &ControlConnection::readLine);
    connect(m_socket, &QLocalSocket::disconnected, this, &ControlConnection::onDisconnected);
    if (!peerIsSameUser(m_socket->socketDescriptor())) {
        // Refused without an answer: nothing about this client is told to a stranger.
        logEvent(QStringLiteral("control_command_refused"), {{QStringLiteral("reason"), QStringLiteral("other user")}});
        m_done = true;
        m_socket->abort();
        deleteLater();
        return;
    }
    m_timer.start(kReadTimeoutMs);
    // Data that came with the connection raises no readyRead of its own.
    QMetaObject::invokeMethod(this, &ControlConnection::readLine, Qt::QueuedConnection);
}

void ControlConnection::readLine()
{
    if (m_read || m_done)
        return;
    // Reads no further than the limit plus the line feed, so that a flood costs nothing.
    while (m_socket->bytesAvailable() > 0 && m_buffer.size() <= kControlLineLimit) {
        char c = 0;
        if (!m_socket->getChar(&c))
            break;
        if (c == '\n') {
            m_read = true;
            m_timer.stop();
            QString reason;
            if (!readControlRequest(m_buffer, &m_request, &reason)) {
                refuse(reason);
                return;
            }
            logEvent(QStringLiteral("control_command"), {{QStringLiteral("command"), controlCommandName(m_request.command)}});
            emit commandReceived(this);
            return;
        }
        m_buffer.append(c);
    }
    if (m_buffer.size() > kControlLineLimit)
        refuse(QStringLiteral("too long"));
}

void ControlConnection::onDisconnected()
{
    if (m_done) {
        deleteLater();
        return;
    }
    if (!m_read) {
        readLine();
        if (m_read || m_done)
            return;
        // The later start of the windowed client: it connects and hangs up.
        if (m_buffer.isEmpty())
            emit raiseRequested();
        else
            logEvent(QStringLiteral("control_command_refused"), {{QStringLiteral("reason"), QStringLiteral("incomplete line")}});
    }
    // A command whose caller hung up is dropped; the action it started goes on.
    finish();
}

void ControlConnection::onTimeout()
{
    if (m_read || m_done)
        return;
    if (m_buffer.isEmpty()) {
        // Whoever connects and stays silent gets what the bare connection always meant.
        emit raiseRequested();
        finish();
        return;
    }
    refuse(QStringLiteral("incomplete line"));
}

void ControlConnection::refuse(const QString &reason)
{
    m_read = true;
    logEvent(QStringLiteral("control_command_refused"), {{QStringLiteral("reason"), reason}});
    ControlReply reply;
    reply.message = QStringLiteral("refused: ") + reason;
    answer(reply);
}

void ControlConnection::answer(const ControlReply &reply)
{
    if (m_done)
        return;
    if (m_socket->state() == QLocalSocket::ConnectedState) {
        m_socket->write(controlReplyLine(reply));
        m_socket->flush();
    }
    finish();
}

void ControlConnection::finish()
{
    m_done = true;
    m_timer.stop();
    // An answer still on its way out goes before the connection; a reader that never
    // takes it does not keep this one forever.
    m_socket->disconnectFromServer();
    if (m_socket->state() == QLocalSocket::UnconnectedState) {
        deleteLater();
        return;
    }
    disconnect(&m_timer, nullptr, this, nullptr);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_socket->abort();
        deleteLater();
    });
    m_timer.start(kReadTimeoutMs);
}
