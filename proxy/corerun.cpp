/*
 * Holds one core run. reservePorts() checks the local port and picks a controller port and secret.
 * writeConfig() puts the configuration into a fresh engine directory. setLoadedNodes() records the
 * node behind each outbound tag, and clear() undoes all of it.
 */
#include "proxy/corerun.h"

#include "log/eventlog.h"
#include "proxy/coreconfig.h"
#include "proxy/corecontroller.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

bool CoreRun::reservePorts(int localPort, QString *error)
{
    QTcpServer localServer;
    if (!localServer.listen(QHostAddress::LocalHost, static_cast<quint16>(localPort))) {
        *error = QStringLiteral("本地代理端口被占用，请关闭其他代理软件后重试。");
        return false;
    }
    QTcpServer controllerServer;
    // Port 0 lets the system choose a free loopback port, which serverPort() then reports.
    if (!controllerServer.listen(QHostAddress::LocalHost, 0)) {
        *error = QStringLiteral("无法分配本地控制端口。");
        return false;
    }
    m_controllerPort = controllerServer.serverPort();
    m_secret = CoreController::makeSecret();
    // Registered with the log's redaction list until clear() removes it.
    addSensitiveValue(m_secret);
    return true;
}

QString CoreRun::controllerAddress() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_controllerPort);
}

bool CoreRun::writeConfig(const QJsonObject &config, QString *error)
{
    if (!m_directory.prepare(error))
        return false;
    m_configPath = m_directory.path() + QStringLiteral("/config.json");
    return CoreConfig::write(config, m_configPath, error);
}

bool CoreRun::deleteConfigFile()
{
    // True as well when there is nothing to delete: no path yet, or the file is already gone.
    return m_configPath.isEmpty() || !QFile::exists(m_configPath) || QFile::remove(m_configPath);
}

void CoreRun::setLoadedNodes(const QStringList &tags, const QVector<Node> &sources)
{
    m_loadedNodes.clear();
    // Tags and sources pair by index; the surplus of the longer list is dropped, and a repeated
    // tag keeps its last source.
    for (int i = 0; i < tags.size() && i < sources.size(); ++i)
        m_loadedNodes.insert(tags.at(i), sources.at(i));
}

bool CoreRun::carries(const Node &node) const
{
    const auto stored = m_loadedNodes.constFind(node.tag());
    // A matching tag alone is not enough: the stored node must equal `node`, so an edited entry
    // under the same tag is refused.
    return stored != m_loadedNodes.constEnd() && stored.value() == node;
}

void CoreRun::clear()
{
    m_loadedNodes.clear();
    m_directory.remove();
    m_configPath.clear();
    m_controllerPort = 0;
    // Every start makes a secret of its own: without the core that held it, this one needs
    // no redaction any longer, and keeping them all would grow the list with each start.
    removeSensitiveValue(m_secret);
    m_secret.clear();
}
