/*
 * Test base class that prepares a local engine run. setUpLocalEngine checks for the real core,
 * isolates user directories inside the temporary root, starts the event log and the local node,
 * and trusts only the node's certificates. It returns an empty string when ready, otherwise the
 * reason. rememberSecretOnStart collects controller secrets so that later checks can look for
 * leaks.
 */
#include "localenginetest.h"

#include "enginetesting.h"
#include "log/eventlog.h"
#include "proxy/proxyhelper.h"
#include "support/testenvironment.h"

QString LocalEngineTest::setUpLocalEngine(int trojanServers)
{
    // Each step returns at its first failure. The event log starts only after isolation so that it
    // lands inside the temporary root.
    const QString missing = realCoreMissing();
    if (!missing.isEmpty())
        return missing;
    if (!m_root.isValid())
        return QStringLiteral("no temporary folder: ") + m_root.errorString();
    isolateUserDirectories(m_root.path());
    m_logDirectory = m_root.filePath(QStringLiteral("logs"));
    if (!initEventLog(m_logDirectory))
        return QStringLiteral("the event log does not start in ") + m_logDirectory;
    QString error;
    if (!m_node.start(&error, trojanServers))
        return error;
    useOnlyTestRoots(m_node.certificates());
    return QString();
}

void LocalEngineTest::rememberSecretOnStart(ProxyHelper *engine)
{
    connect(engine, &ProxyHelper::stateChanged, this, [this, engine](ProxyHelper::State state) {
        // The secret is read at Starting, because the configuration holds it only then.
        const QString secret = state == ProxyHelper::Starting ? controllerSecret(engine->configPath()) : QString();
        if (!secret.isEmpty())
            m_secrets.append(secret);
    });
    // A core that recovery starts does so without announcing Starting.
    connect(engine, &ProxyHelper::logMessage, this, [this, engine](const QString &message) {
        // Only recovery messages that report Starting mean that a fresh configuration was just
        // written.
        if (!message.startsWith(QLatin1String("recovery_state")) || !message.contains(QLatin1String("Starting")))
            return;
        const QString secret = controllerSecret(engine->configPath());
        if (!secret.isEmpty())
            m_secrets.append(secret);
    });
}
