#include "support/systembusstandin.h"

#include "support/testenvironment.h"

#include <QDBusConnection>
#include <QDBusMessage>

bool SystemBusStandIn::start()
{
    m_process.setProgram(QStringLiteral("/usr/bin/python3"));
    m_process.setArguments({sourceDirectory() + QStringLiteral("/tests/support/systembus_standin.py")});
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted())
        return false;
    // "ready" comes once both names are owned.
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(10000))
            return false;
    }
    return m_process.readLine().trimmed() == "ready";
}

SystemBusStandIn::~SystemBusStandIn()
{
    // Closing its input is the stand-in's cue to leave; one that hangs is killed.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.closeWriteChannel();
        // After 5 seconds it is killed, and the next wait reaps the killed process.
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished();
    }
}

QString SystemBusStandIn::emitAnnouncement(const QString &what)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/brallenvox/StandIn"),
        QStringLiteral("org.brallenvox.StandIn"), QStringLiteral("Emit"));
    call << what;
    const QDBusMessage reply = QDBusConnection::systemBus().call(call);
    // An empty string means the call succeeded.
    return reply.type() == QDBusMessage::ErrorMessage ? reply.errorMessage() : QString();
}
