/*
 * Builds the whole local node in one temporary directory: certificates first, then the responder
 * using them, then the trojan servers. Each server's process id is registered on the responder
 * with its exit address, so trace answers name the server that carried a request. stop() tears
 * down in reverse order.
 */
#include "support/localtestnode.h"

#include <QRandomGenerator>

namespace {

QString randomPassword()
{
    // Twelve random bytes become 24 hex digits after the "pw-" prefix.
    QByteArray bytes(12, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QStringLiteral("pw-") + QString::fromLatin1(bytes.toHex());
}

} // namespace

LocalTestNode::LocalTestNode(QObject *parent)
    : QObject(parent)
{
}

LocalTestNode::~LocalTestNode()
{
    stop();
}

bool LocalTestNode::start(QString *error, int trojanServers, TrojanServer::Implementation impl)
{
    stop();
    m_directory = std::make_unique<QTemporaryDir>();
    if (!m_directory->isValid()) {
        *error = QStringLiteral("cannot create a temporary directory");
        return false;
    }
    if (!m_certificates.create(m_directory->filePath(QStringLiteral("certificates")),
                               QStringList{QStringLiteral("node.test"), QStringLiteral("localhost")}
                                       + m_standInHosts,
                               error)
        || !m_responder.start(m_certificates, error))
        return false;

    for (int index = 0; index < trojanServers; ++index) {
        auto server = std::make_unique<TrojanServer>();
        server->setExitAddress(QStringLiteral("127.0.0.%1").arg(index + 2));
        server->setLocalStandIn(m_standInHosts, m_responder.port());
        if (!server->start(impl, m_certificates, randomPassword(), error)) {
            // A failing server stops everything already started, so a false return leaves nothing
            // running.
            stop();
            return false;
        }
        m_responder.setPeerLabel(server->processId(), server->exitAddress());
        m_servers.push_back(std::move(server));
    }
    return true;
}

void LocalTestNode::stop()
{
    m_servers.clear();
    m_responder.stop();
    m_directory.reset();
}

QJsonArray LocalTestNode::nodes() const
{
    QJsonArray nodes;
    for (size_t index = 0; index < m_servers.size(); ++index)
        nodes.append(m_servers[index]->nodeObject(qint64(index) + 1));
    return nodes;
}

QList<QUrl> LocalTestNode::probeUrls() const
{
    return {m_responder.url(QStringLiteral("/generate_204")),
            m_responder.url(QStringLiteral("/cdn-cgi/trace"))};
}

QString LocalTestNode::directory() const
{
    return m_directory ? m_directory->path() : QString();
}
