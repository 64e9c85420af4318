/*
 * Drives each climb as a small state machine. The watcher's lost signal or recover() calls
 * startClimb. takeNextStep then asks the engine for a restart and afterwards one switch per
 * candidate. The engine answers through stepFailed, which queues the next step, or through
 * connectionUp, which ends the climb in success. m_climb is raised at every start and end of a
 * climb, and code after each emit and in each queued step compares it with the value it began
 * with, because a connected slot may end or restart the climb synchronously. The budget timer or
 * an empty candidate list ends the climb in giveUp.
 */
#include "proxy/recoveryladder.h"

#include <QTimer>

RecoveryLadder::RecoveryLadder(QObject *parent)
    : QObject(parent)
    , m_watcher(new ConnectionWatcher(this))
    , m_budgetTimer(new QTimer(this))
{
    // Registered so that signals carrying Node can be delivered through queued connections.
    qRegisterMetaType<Node>("Node");
    m_budgetTimer->setSingleShot(true);
    connect(m_budgetTimer, &QTimer::timeout, this, [this] { giveUp(QStringLiteral("budget_spent")); });
    connect(m_watcher, &ConnectionWatcher::eventOccurred, this, &RecoveryLadder::eventOccurred);
    connect(m_watcher, &ConnectionWatcher::lost, this, &RecoveryLadder::startClimb);
}

RecoveryLadder::~RecoveryLadder()
{
    m_budgetTimer->stop();
    // The watcher is a child and is destroyed only after this body. Disconnecting keeps its
    // signals from reaching startClimb on an object that is already being torn down.
    m_watcher->disconnect(this);
}

void RecoveryLadder::configure(const ConnectionWatcher::Settings &watch, int budgetMs)
{
    m_watcher->setSettings(watch);
    m_budgetMs = budgetMs;
}

void RecoveryLadder::connectionUp(const Node &node, const QVector<Node> &list, quint16 proxyPort,
                                  const QUrl &probeUrl, int controllerPort, const QString &controllerSecret)
{
    // Taken before the state changes. A climb that ends here is reported as succeeded, with its
    // elapsed time. It counts as switched when traffic now flows on a different node from the one
    // the climb started on.
    const bool wasRecovering = m_recovering;
    const bool switched = wasRecovering && node.tag() != m_node.tag();
    const QJsonObject fields = timing();
    // Ends any climb, so a step already queued by stepFailed does nothing.
    ++m_climb;
    m_recovering = false;
    m_budgetTimer->stop();
    m_node = node;
    m_list = list;
    m_watcher->start(proxyPort, probeUrl, controllerPort, controllerSecret);
    if (!wasRecovering)
        return;
    QJsonObject succeeded = fields;
    succeeded.insert(QStringLiteral("node_id"), static_cast<double>(node.id));
    succeeded.insert(QStringLiteral("switched"), switched);
    succeeded.insert(QStringLiteral("steps"), m_stepsTaken);
    emit eventOccurred(QStringLiteral("recovery_succeeded"), succeeded);
    emit recovered(node, switched);
}

void RecoveryLadder::connectionDown()
{
    m_watcher->stop();
    if (!m_recovering)
        return;
    ++m_climb;
    m_recovering = false;
    m_budgetTimer->stop();
    emit eventOccurred(QStringLiteral("recovery_cancelled"), timing());
}

bool RecoveryLadder::recover(const QString &reason)
{
    if (m_recovering)
        return true;
    if (!m_watcher->isWatching())
        return false;
    startClimb(reason);
    return true;
}

void RecoveryLadder::startClimb(const QString &reason)
{
    m_watcher->stop();
    const quint64 climb = ++m_climb;
    m_recovering = true;
    m_stepsTaken = 0;
    m_lastMessage.clear();
    m_clock.start();
    m_budgetTimer->start(m_budgetMs);

    // The nodes after the current one in list order, then those before it: the list's
    // order is the service's preference, and the current node's neighbours come first.
    m_candidates.clear();
    if (!m_keepChosenNode) {
        int current = -1;
        for (int i = 0; i < m_list.size() && current < 0; ++i) {
            if (m_list.at(i).tag() == m_node.tag())
                current = i;
        }
        // With current at -1 (the node is not in the list), index offset - 1 covers the whole list
        // from its start. With 4 nodes and current 1, offsets 1 to 4 give indices 2, 3, 0, 1, and
        // the last is skipped as the current node. An empty list skips the loop, so there is no
        // modulo by zero.
        for (int offset = 1; offset <= m_list.size(); ++offset) {
            const Node &candidate = m_list.at((current + offset + m_list.size()) % m_list.size());
            if (candidate.isUsable() && candidate.tag() != m_node.tag())
                m_candidates.append(candidate);
        }
    }

    emit eventOccurred(QStringLiteral("recovery_started"),
                       {{QStringLiteral("reason"), reason},
                        {QStringLiteral("node_id"), static_cast<double>(m_node.id)},
                        {QStringLiteral("other_nodes"), m_candidates.size()},
                        {QStringLiteral("keep_chosen_node"), m_keepChosenNode},
                        {QStringLiteral("budget_ms"), m_budgetMs}});
    if (climb != m_climb)
        return;
    emit recoveryStarted(reason);
    if (climb != m_climb)
        return;
    takeNextStep(climb);
}

void RecoveryLadder::stepFailed(const QString &message)
{
    if (!m_recovering)
        return;
    m_lastMessage = message;
    QJsonObject fields = timing();
    fields.insert(QStringLiteral("node_id"), static_cast<double>(m_stepNode.id));
    fields.insert(QStringLiteral("message"), message);
    emit eventOccurred(QStringLiteral("recovery_step_failed"), fields);
    // From the event loop: the engine reports from inside its own handlers, which must
    // unwind before the next step reuses the probe, the controller or the core.
    const quint64 climb = m_climb;
    // The climb number is captured so that a step queued before this climb ended or was replaced
    // returns at once.
    QTimer::singleShot(0, this, [this, climb] { takeNextStep(climb); });
}

void RecoveryLadder::takeNextStep(quint64 climb)
{
    if (climb != m_climb || !m_recovering)
        return;
    // The first step is always a restart on the current node. Candidates stay empty when the
    // chosen node is kept, so a failed restart then gives up with chosen_node_failed.
    const bool restart = m_stepsTaken == 0;
    if (!restart && m_candidates.isEmpty()) {
        giveUp(m_keepChosenNode ? QStringLiteral("chosen_node_failed") : QStringLiteral("no_node_left"));
        return;
    }
    m_stepNode = restart ? m_node : m_candidates.takeFirst();
    ++m_stepsTaken;
    const QString step = restart ? QStringLiteral("restart") : QStringLiteral("switch");
    QJsonObject fields = timing();
    fields.insert(QStringLiteral("step"), step);
    fields.insert(QStringLiteral("node_id"), static_cast<double>(m_stepNode.id));
    emit eventOccurred(QStringLiteral("recovery_step"), fields);
    if (climb != m_climb)
        return;
    emit recoveryStep(step);
    if (climb != m_climb)
        return;
    if (restart)
        emit restartRequested(m_stepNode);
    else
        emit switchRequested(m_stepNode);
}

void RecoveryLadder::giveUp(const QString &reason)
{
    if (!m_recovering)
        return;
    // Raised before the signals so that any step still queued returns without acting.
    ++m_climb;
    m_recovering = false;
    m_budgetTimer->stop();
    QJsonObject fields = timing();
    fields.insert(QStringLiteral("reason"), reason);
    fields.insert(QStringLiteral("steps"), m_stepsTaken);
    fields.insert(QStringLiteral("message"), m_lastMessage);
    emit eventOccurred(QStringLiteral("recovery_failed"), fields);
    emit giveUpRequested(reason);
}

QJsonObject RecoveryLadder::timing() const
{
    // Reports 0 before the first climb, while the clock has never been started.
    return {{QStringLiteral("elapsed_ms"), m_clock.isValid() ? static_cast<double>(m_clock.elapsed()) : 0.0}};
}
