#pragma once

#include "proxy/enginedirectory.h"
#include "proxy/node.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

// What one run of the core is handed: the port and secret of its local controller, the
// private engine directory with the configuration file, and the nodes loaded as outbounds
// it can be switched to. clear() ends
// the run: the directory goes, and the secret, which no core holds any longer, leaves the
// list of values the log redacts.
class CoreRun
{
public:
    CoreRun() = default;
    CoreRun(const CoreRun &) = delete;
    CoreRun &operator=(const CoreRun &) = delete;

    // Checks that `localPort` is free, finds a free controller port (both only to learn
    // that they are free: the core binds them) and makes a new controller secret. Fails
    // with a user-facing text.
    bool reservePorts(int localPort, QString *error);
    // Prepares a fresh engine directory and writes `config` to it.
    bool writeConfig(const QJsonObject &config, QString *error);
    // Deletes the configuration file once the core has read it; false when it stayed.
    bool deleteConfigFile();
    void clear();

    // The outbound tags of the configuration and the node each was built from.
    void setLoadedNodes(const QStringList &tags, const QVector<Node> &sources);
    // Only the node an outbound was built from may be switched to under its tag: a list
    // entry sharing the tag would otherwise route through another server.
    bool carries(const Node &node) const;

    int controllerPort() const { return m_controllerPort; }
    QString controllerAddress() const;
    const QString &secret() const { return m_secret; }
    // Empty when no run is prepared.
    const QString &configPath() const { return m_configPath; }

private:
    int m_controllerPort = 0;
    QString m_secret;
    QString m_configPath;
    EngineDirectory m_directory;
    QHash<QString, Node> m_loadedNodes;
};
