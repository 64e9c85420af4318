#pragma once

#include "proxy/coreoutput.h"
#include "proxy/coreverifier.h"
#include "proxy/enginedirectory.h"
#include "proxy/node.h"
#include "proxy/proxyrecovery.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

class ConnectionProbe;
class CoreController;
class CoreProcess;
class PortWaiter;
class QTimer;

// The connection engine: verifies, configures, starts, watches, probes, switches and
// stops the proxy core, and points the system proxy at it only once traffic is proven
// to flow. Every way out of a connection goes through one stop path that restores the
// system proxy, kills the core and removes the runtime files.
class ProxyHelper : public QObject
{
    Q_OBJECT
public:
    enum State {
        Disconnected = 0,
        Starting = 1,
        Checking = 2,
        Connected = 3,
        Stopping = 4,
        Failed = 5,
    };
    Q_ENUM(State)

    struct Options
    {
        // Empty: the core installed next to the client.
        QString corePath;
        int localPort = 54392;
        bool manageSystemProxy = true;
        // Empty: the two public connectivity-check URLs.
        QList<QUrl> probeUrls;
        // CA certificate file for the nodes' TLS; empty: the system roots.
        QString certificatePath;
        int startTimeoutMs = 45000;
        // Time allowed for one probe URL, and for the controller's answer to a switch.
        int probeTimeoutMs = 15000;
        int switchTimeoutMs = 3000;
        // The program that puts the system proxy back when this client dies while it
        // owns it (the client's watcher mode). Empty: the client next to this program.
        QString watcherProgram;
    };

    explicit ProxyHelper(QObject *parent = nullptr);
    explicit ProxyHelper(const Options &options, QObject *parent = nullptr);
    ~ProxyHelper() override;

    // The node list the next connection start loads into the core besides the chosen node.
    void setNodes(const QVector<Node> &nodes);
    QVector<Node> nodes() const { return m_nodes; }
    // Starts, switches to, or queues a connection to `node`; `verbose` selects the
    // core's "info" log level. A node without a record is refused as "no node".
    void connectToNode(const Node &node, bool verbose);
    // Drops a queued request and stops.
    void disconnectFromNode();

    State state() const { return m_state; }
    // The port the core's local proxy listens on while connected.
    int localPort() const { return m_options.localPort; }
    // The current core configuration file; empty when no attempt is active. The file
    // itself is deleted once the connection is established.
    QString configPath() const { return m_configPath; }
    QString coreVersion() const { return m_verifier.coreVersion(); }

    // The connectivity-check endpoint ("/generate_204", answers 204) first, then a trace
    // endpoint ("/cdn-cgi/trace"); used when the options name no probe URLs.
    static QList<QUrl> defaultProbeUrls();

signals:
    void stateChanged(ProxyHelper::State state);
    void errorOccurred(QString message);
    // Level 1: an engine event; level 3: a line of the core's output.
    void logMessage(QString message, int level);

private:
    struct PendingRequest
    {
        Node node;
        bool verbose = false;
    };

    void logEngineEvent(const QString &name, const QJsonObject &fields = QJsonObject());
    void setState(State state);

    bool verifyCore(QString *error);
    bool writeCoreConfig(const QJsonObject &config, QString *error);
    bool canSwitchTo(const Node &node, bool verbose) const;

    void startSequence(const Node &node, bool verbose);
    void rebuildSwitchableNodes(const QStringList &tags, const QVector<Node> &sources);
    void startCore(bool check);
    void startProbe();
    void onProbeFailed();
    void finishConnecting();
    void switchNode(const Node &node);

    void fail(const QString &message);
    // Returns the text of a failed system proxy restore, empty when it succeeded.
    QString stop(bool failure);
    void completeStop();
    void abortRequests();
    void deleteConfigFile();

    void onCoreStarted();
    void onCoreOutput();
    void onCoreFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void onCoreError(QProcess::ProcessError error);
    void onListenerOpen();
    void onSwitchSelected();

    Options m_options;
    State m_state = Disconnected;
    quint64 m_attempt = 0;
    QVector<Node> m_nodes;

    QHash<QString, Node> m_switchableNodes;
    bool m_switching = false;
    bool m_currentVerbose = false;

    int m_controllerPort = 0;
    QString m_controllerSecret;
    PendingRequest m_pending;
    bool m_failedStop = false;

    QString m_configPath;
    EngineDirectory m_engineDirectory;

    CoreProcess *m_core = nullptr;
    bool m_checkMode = false;
    CoreOutput m_output;
    PortWaiter *m_listenerWait = nullptr;

    CoreVerifier m_verifier;
    ProxyRecovery m_recovery;

    ConnectionProbe *m_probe = nullptr;
    CoreController *m_controller = nullptr;
    QTimer *m_startTimer = nullptr;
};
