#include "app/singleapplication.h"

#include "service/controlconnection.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QWidget>

namespace {

constexpr int kProbeWaitMs = 500;
// Long enough for another start to finish its own probe and listen, which takes at most
// the probe wait plus a moment.
constexpr int kStartLockWaitMs = 10000;

} // namespace

SingleApplication::SingleApplication(int &argc, char **argv)
    : QApplication(argc, argv)
    , m_serverName(QFileInfo(QCoreApplication::applicationFilePath()).fileName())
{
    const QString address = localServerAddress(m_serverName, &m_guardProblem);
    if (address.isEmpty())
        return;

    // Two starts at the same moment would both find nobody and both listen, the second
    // taking the name from the first. The lock makes the later one probe after the
    // earlier one listens. If it cannot be had, starting unguarded beats not starting.
    QLockFile startLock(address + QStringLiteral(".lock"));
    startLock.tryLock(kStartLockWaitMs);

    m_running = anotherInstanceAnswers(address);
    if (!m_running)
        listenForLaterStarts(address);
}

QString SingleApplication::serverAddress()
{
    // Without a private place no client can be running: it would have refused to start.
    QString problem;
    return localServerAddress(QFileInfo(QCoreApplication::applicationFilePath()).fileName(), &problem);
}

bool SingleApplication::anotherInstanceAnswers(const QString &address)
{
    // Nothing is ever written: the connection itself is the message.
    QLocalSocket probe;
    probe.connectToServer(address, QIODevice::ReadWrite);
    return probe.waitForConnected(kProbeWaitMs);
}

void SingleApplication::listenForLaterStarts(const QString &address)
{
    m_server = new QLocalServer(this);
    connect(m_server, &QLocalServer::newConnection, this, &SingleApplication::NewLocalConnection);
    if (m_server->listen(address))
        return;
    // Nobody answered, so the name left behind belongs to an instance that crashed.
    // A server that still cannot listen leaves this instance running unguarded.
    if (m_server->serverError() == QAbstractSocket::AddressInUseError) {
        QLocalServer::removeServer(address);
        m_server->listen(address);
    }
}

void SingleApplication::NewLocalConnection()
{
    // Read without blocking: a command may wait for a connection to come up while later
    // starts and other commands keep arriving.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        auto *connection = new ControlConnection(socket, this);
        connect(connection, &ControlConnection::raiseRequested, this, &SingleApplication::bringMainWindowToFront);
        connect(connection, &ControlConnection::commandReceived, this, &SingleApplication::commandReceived);
    }
}

void SingleApplication::bringMainWindowToFront()
{
    if (!mainWindow)
        return;
    mainWindow->show();
    mainWindow->raise();
    mainWindow->activateWindow();
}
