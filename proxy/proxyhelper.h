#pragma once

#include "proxy/coreoutput.h"
#include "proxy/coreverifier.h"
#include "proxy/corerun.h"
#include "proxy/node.h"
#include "proxy/proxyrecovery.h"
#include "proxy/recoveryladder.h"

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
        // Watching a live connection: the calm probe interval, the time for one probe of
        // a check or of a recovery, how often the core's controller must answer (0: never
        // asked), and the time recovery has before it gives up. watchConnection false:
        // the connection is trusted until the core exits.
        bool watchConnection = true;
        int watchIntervalMs = 60000;
        int watchProbeTimeoutMs = 3000;
        int controllerCheckIntervalMs = 2000;
        int recoveryBudgetMs = 6000;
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

    // The state last announced through stateChanged: it stays Connected while recovery runs.
    State state() const { return m_shownState; }
    // The port the core's local proxy listens on while connected.
    int localPort() const { return m_options.localPort; }
    // The current core configuration file; empty when no attempt is active. The file
    // itself is deleted once the connection is established.
    QString configPath() const { return m_run.configPath(); }
    QString coreVersion() const { return m_verifier.coreVersion(); }

    // true: when a live connection breaks, recovery restarts the core on the chosen node
    // but never moves to another node of the list. Off by default.
    void setKeepChosenNode(bool keep) { m_ladder->setKeepChosenNode(keep); }
    bool keepChosenNode() const { return m_ladder->keepChosenNode(); }

    // The connectivity-check endpoint ("/generate_204", answers 204) first, then a trace
    // endpoint ("/cdn-cgi/trace"); used when the options name no probe URLs.
    static QList<QUrl> defaultProbeUrls();

public slots:
    // Checks a live connection at once (the network changed, the machine resumed); a
    // broken one starts recovery. Does nothing unless connected.
    void checkNow(const QString &reason) { m_ladder->watcher()->checkNow(reason); }

signals:
    void stateChanged(ProxyHelper::State state);
    void errorOccurred(QString message);
    // Level 1: an engine event; level 3: a line of the core's output.
    void logMessage(QString message, int level);

    // A live connection stopped carrying traffic and recovery is under way; the state
    // stays Connected and the system proxy keeps pointing at the same local port.
    void recoveryStarted(const QString &reason);
    // A step of the recovery: "restart" (the core on the same node), "switch" (another node).
    void recoveryStep(const QString &step);
    // Traffic flows again; `switched`: through another node than before.
    void recovered(const Node &node, bool switched);
    // Recovery gave up: the connection stopped through the normal stop path, which put
    // the user's proxy settings back. No errorOccurred follows for the same stop.
    void recoveryFailed(const QString &reason);

private:
    struct PendingRequest
    {
        Node node;
        bool verbose = false;
    };

    void logEngineEvent(const QString &name, const QJsonObject &fields = QJsonObject());
    void setState(State state);

    bool verifyCore(QString *error);
    bool canSwitchTo(const Node &node, bool verbose) const;

    void startSequence(const Node &node, bool verbose);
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

    void onCoreStarted();
    void onCoreOutput();
    void onCoreFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void onCoreError(QProcess::ProcessError error);
    void onListenerOpen();
    void onSwitchSelected();

    // Recovery: the ladder's steps, run without leaving Connected and without touching the
    // system proxy, and the stop when it gives up.
    void recoverOn(const Node &node, bool restart);
    void giveUpRecovery(const QString &reason);

    Options m_options;
    State m_state = Disconnected;
    State m_shownState = Disconnected;
    Node m_currentNode;
    quint64 m_attempt = 0;
    QVector<Node> m_nodes;

    bool m_switching = false;
    bool m_currentVerbose = false;

    PendingRequest m_pending;
    bool m_failedStop = false;

    CoreRun m_run;

    CoreProcess *m_core = nullptr;
    bool m_checkMode = false;
    CoreOutput m_output;
    PortWaiter *m_listenerWait = nullptr;

    CoreVerifier m_verifier;
    ProxyRecovery m_recovery;

    ConnectionProbe *m_probe = nullptr;
    CoreController *m_controller = nullptr;
    QTimer *m_startTimer = nullptr;
    RecoveryLadder *m_ladder = nullptr;
};
