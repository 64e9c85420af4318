#pragma once

#include "proxy/connectionwatcher.h"
#include "proxy/node.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVector>

class QTimer;

// Keeps a live connection carrying traffic. While the engine is connected its watcher
// looks for a broken connection; once one is confirmed the ladder climbs: restart the
// core on the same node, then each further usable node of the list in turn (unless the
// user keeps to the chosen node), then give up. Each rung runs in the engine, which
// reports back through stepFailed() or connectionUp(); the whole climb has a time budget.
class RecoveryLadder : public QObject
{
    Q_OBJECT
public:
    explicit RecoveryLadder(QObject *parent = nullptr);
    ~RecoveryLadder() override;

    ConnectionWatcher *watcher() const { return m_watcher; }
    void configure(const ConnectionWatcher::Settings &watch, int budgetMs);
    void setKeepChosenNode(bool keep) { m_keepChosenNode = keep; }
    bool keepChosenNode() const { return m_keepChosenNode; }

    // Traffic flows on `node`, the nodes of `list` being the ones recovery may move to:
    // after a connect or switch of the user's, or at the end of a successful climb
    // (recovered() then follows). Watching starts over with these addresses.
    void connectionUp(const Node &node, const QVector<Node> &list, quint16 proxyPort, const QUrl &probeUrl,
                      int controllerPort, const QString &controllerSecret);
    // The connection ends or is replaced by the user: watching stops and a climb ends
    // without another step.
    void connectionDown();
    bool isWatching() const { return m_watcher->isWatching(); }
    bool isRecovering() const { return m_recovering; }

    // Starts a climb for a reason found outside the watcher (the core exited). False when
    // nothing is watched, so the caller handles the event as before.
    bool recover(const QString &reason);
    // The running step did not bring traffic back; the next one follows from the event loop.
    void stepFailed(const QString &message);

signals:
    void recoveryStarted(const QString &reason);
    void recoveryStep(const QString &step);
    void recovered(const Node &node, bool switched);

    // What the engine is asked to do: start the core anew on `node` (killing the one that
    // runs, also a stopped one), or route through `node` (through the running core's
    // controller when it carries the node), or stop for good.
    void restartRequested(const Node &node);
    void switchRequested(const Node &node);
    void giveUpRequested(const QString &reason);
    // recovery_started, recovery_step, recovery_step_failed, recovery_succeeded,
    // recovery_failed, recovery_cancelled; with reasons and timings.
    void eventOccurred(QString name, QJsonObject fields);

private:
    void startClimb(const QString &reason);
    void takeNextStep(quint64 climb);
    void giveUp(const QString &reason);
    QJsonObject timing() const;

    ConnectionWatcher *m_watcher = nullptr;
    QTimer *m_budgetTimer = nullptr;
    int m_budgetMs = 6000;
    bool m_keepChosenNode = false;

    Node m_node;
    QVector<Node> m_list;
    bool m_recovering = false;
    // Raised by every climb's start and end: a queued step of an ended climb does nothing.
    quint64 m_climb = 0;
    // Steps taken in this climb: 0 = none yet, 1 = the restart, then one per node tried.
    int m_stepsTaken = 0;
    QVector<Node> m_candidates;
    Node m_stepNode;
    QString m_lastMessage;
    QElapsedTimer m_clock;
};
