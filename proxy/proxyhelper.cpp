/*
 * Drives one proxy connection through the core process. startSequence reserves ports and writes
 * the configuration, then runs the core in check mode and, after a clean check exit, in run mode.
 * The listener wait, a probe through the local port and applying the system proxy follow, and each
 * step is gated on the current state. A node that the running core already carries is reached
 * through the controller and a new probe instead of a restart. Every stop kills the core and ends
 * in completeStop, which starts any queued request. m_attempt rises with each attempt and stop,
 * and deferred callbacks compare it with a captured copy, so they cannot act on a newer attempt.
 */
#include "proxy/proxyhelper.h"

#include "log/eventlog.h"
#include "proxy/connectionprobe.h"
#include "proxy/coreconfig.h"
#include "proxy/corecontroller.h"
#include "proxy/coreprocess.h"
#include "proxy/portwaiter.h"

#include <QJsonDocument>
#include <QMetaEnum>
#include <QTimer>

// How long a stop waits for the killed core to be gone.
constexpr int kKillWaitMs = 2000;

// These are used when Options leaves probeUrls empty; finishConnecting hands only the first URL to
// the ladder.
QList<QUrl> ProxyHelper::defaultProbeUrls()
{
    return {QUrl(QStringLiteral("https://www.gstatic.com/generate_204")),
            QUrl(QStringLiteral("https://www.cloudflare.com/cdn-cgi/trace"))};
}

ProxyHelper::ProxyHelper(QObject *parent)
    : ProxyHelper(Options(), parent)
{
}

ProxyHelper::ProxyHelper(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_core(new CoreProcess(this))
    , m_listenerWait(new PortWaiter(this))
    , m_probe(new ConnectionProbe(this))
    , m_controller(new CoreController(this))
    , m_startTimer(new QTimer(this))
    , m_ladder(new RecoveryLadder(this))
{
    // Registering the enum lets State travel through queued signal connections.
    qRegisterMetaType<ProxyHelper::State>("ProxyHelper::State");
    // Empty options fall back to defaults here, so the rest of the class can rely on a core path,
    // at least one probe URL and a watcher program.
    if (m_options.corePath.isEmpty())
        m_options.corePath = CoreProcess::defaultProgramPath();
    if (m_options.probeUrls.isEmpty())
        m_options.probeUrls = defaultProbeUrls();
    if (m_options.watcherProgram.isEmpty())
        m_options.watcherProgram = ProxyWatcherProcess::defaultProgram();
    m_recovery.setWatcherProgram(m_options.watcherProgram);

    m_startTimer->setSingleShot(true);
    // The timer bounds the whole start. It runs from startSequence until finishConnecting,
    // covering the check run, the listener wait and the probe; a switch does not start it.
    m_startTimer->setInterval(m_options.startTimeoutMs);

    connect(m_startTimer, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("代理启动或连接检测超时，请查看日志。")); });
    connect(m_probe, &ConnectionProbe::eventOccurred, this, &ProxyHelper::logEngineEvent);
    connect(m_probe, &ConnectionProbe::passed, this, &ProxyHelper::finishConnecting);
    connect(m_probe, &ConnectionProbe::failed, this, &ProxyHelper::onProbeFailed);
    connect(m_controller, &CoreController::eventOccurred, this, &ProxyHelper::logEngineEvent);
    connect(m_controller, &CoreController::selected, this, &ProxyHelper::onSwitchSelected);
    connect(m_controller, &CoreController::failed, this,
            [this] { fail(QStringLiteral("无法切换线路，连接已断开，系统代理已恢复。")); });
    connect(m_listenerWait, &PortWaiter::open, this, &ProxyHelper::onListenerOpen);
    connect(m_core, &QProcess::started, this, &ProxyHelper::onCoreStarted);
    connect(m_core, &QProcess::readyReadStandardOutput, this, &ProxyHelper::onCoreOutput);
    connect(m_core, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, &ProxyHelper::onCoreFinished);
    connect(m_core, &QProcess::errorOccurred, this, &ProxyHelper::onCoreError);

    m_ladder->configure({m_options.watchIntervalMs, m_options.watchProbeTimeoutMs, m_options.controllerCheckIntervalMs},
                        m_options.recoveryBudgetMs);
    connect(m_ladder, &RecoveryLadder::eventOccurred, this, &ProxyHelper::logEngineEvent);
    connect(m_ladder, &RecoveryLadder::recoveryStarted, this, &ProxyHelper::recoveryStarted);
    connect(m_ladder, &RecoveryLadder::recoveryStep, this, &ProxyHelper::recoveryStep);
    connect(m_ladder, &RecoveryLadder::recovered, this, &ProxyHelper::recovered);
    // A restart request always goes through a stop; a switch request tries the controller first
    // (see recoverOn).
    connect(m_ladder, &RecoveryLadder::restartRequested, this, [this](const Node &node) { recoverOn(node, true); });
    connect(m_ladder, &RecoveryLadder::switchRequested, this, [this](const Node &node) { recoverOn(node, false); });
    connect(m_ladder, &RecoveryLadder::giveUpRequested, this, &ProxyHelper::giveUpRecovery);

    // Whatever an earlier run left is undone before anything else; if that fails, the message is
    // only logged and construction goes on.
    if (m_options.manageSystemProxy) {
        QString error;
        if (!m_recovery.recoverStale(&error))
            logEngineEvent(QStringLiteral("proxy_recovery_pending"), {{QStringLiteral("message"), error}});
    }
    EngineDirectory::cleanupStale();
}

ProxyHelper::~ProxyHelper()
{
    // The owner may be half destroyed by now (a parent deletes its children from its
    // own destructor): the shutdown below is logged but reaches no receiver.
    blockSignals(true);
    // Clearing the pending request first keeps completeStop from scheduling a new start from
    // inside the destructor.
    m_pending = PendingRequest();
    stop(false);
    // stop() kills without waiting for the exit. Here the core is killed again and the destructor
    // blocks up to kKillWaitMs for it to end.
    if (m_core->state() != QProcess::NotRunning) {
        m_core->kill();
        m_core->waitForFinished(kKillWaitMs);
    }
    QString error;
    // The release is repeated here in every case, because stop() skips it while the ladder is
    // recovering.
    if (!m_recovery.releaseSystemProxy(&error))
        logEvent(QStringLiteral("system_proxy_restore_failed"), {{QStringLiteral("message"), error}});
    // Nothing the children still emit while they are destroyed may reach this object.
    m_core->disconnect(this);
    m_listenerWait->disconnect(this);
    m_probe->disconnect(this);
    m_controller->disconnect(this);
    m_ladder->disconnect(this);
    m_run.clear();
}

void ProxyHelper::setNodes(const QVector<Node> &nodes)
{
    m_nodes = nodes;
}

void ProxyHelper::logEngineEvent(const QString &name, const QJsonObject &fields)
{
    logEvent(name, fields);
    // logEvent receives the fields as given, while the emitted text is passed through redactText.
    const QString text = QString::fromUtf8(QJsonDocument(fields).toJson(QJsonDocument::Compact));
    emit logMessage(name + QLatin1Char(' ') + redactText(text), 1);
}

// While recovery runs, the steps move through the states unannounced: the user still sees
// the connection that is being mended, not a new one starting.
void ProxyHelper::setState(State state)
{
    const bool changed = state != m_state;
    m_state = state;
    const char *key = QMetaEnum::fromType<State>().valueToKey(state);
    // During recovery only real changes are logged and m_shownState stays put, so after recovery a
    // new state is compared with what the user last saw.
    if (m_ladder->isRecovering()) {
        if (changed)
            logEngineEvent(QStringLiteral("recovery_state"), {{QStringLiteral("state"), QString::fromLatin1(key)}});
        return;
    }
    if (state == m_shownState)
        return;
    m_shownState = state;
    logEngineEvent(QStringLiteral("connection_state"), {{QStringLiteral("state"), QString::fromLatin1(key)}});
    // Any shown state other than Connected is reported to the ladder as the connection going down.
    if (state != Connected)
        m_ladder->connectionDown();
    emit stateChanged(state);
}

// ---- Requests --------------------------------------------------------------------

void ProxyHelper::connectToNode(const Node &node, bool verbose)
{
    // The user's choice ends a recovery: its steps stop here.
    m_ladder->connectionDown();
    // A default Node has an empty record, and that is how "no node" arrives here; completeStop
    // uses the same test for "nothing pending".
    if (node.record.isEmpty()) {
        fail(QStringLiteral("没有可用节点。"));
        return;
    }
    // A node that the running core already carries is reached by switching, without a restart.
    if (canSwitchTo(node, verbose)) {
        switchNode(node);
        return;
    }
    // A fresh start happens only from a settled state with no core process. Otherwise the request
    // waits in m_pending, and completeStop starts it once the stop has finished.
    const bool idle = m_state == Disconnected || m_state == Connected || m_state == Failed;
    if (m_core->state() == QProcess::NotRunning && idle) {
        startSequence(node, verbose);
        return;
    }
    m_pending = {node, verbose};
    stop(false);
}

void ProxyHelper::disconnectFromNode()
{
    m_pending = PendingRequest();
    m_ladder->connectionDown();
    // The stop ends in Failed then; without the reason the user would not learn that
    // the proxy may still point at a port nobody listens on.
    const QString restoreError = stop(false);
    if (!restoreError.isEmpty())
        emit errorOccurred(restoreError);
}

bool ProxyHelper::canSwitchTo(const Node &node, bool verbose) const
{
    // Checking counts only during a switch, so a node chosen while a switch is being probed can
    // replace it. A change of verbosity goes into the configuration and therefore needs a restart.
    const bool switchableState = m_state == Connected || (m_state == Checking && m_switching);
    if (!switchableState || m_run.controllerPort() <= 0 || m_core->state() != QProcess::Running
        || verbose != m_currentVerbose)
        return false;
    return m_run.carries(node);
}

// ---- Start -----------------------------------------------------------------------

void ProxyHelper::startSequence(const Node &node, bool verbose)
{
    // Bumping the attempt makes any deferred callback of the previous attempt do nothing.
    ++m_attempt;
    m_output.clear();
    m_failedStop = false;
    m_switching = false;

    // Passwords are registered before the core can print anything, so redactText already knows
    // them when its output arrives.
    addSensitiveValue(node.password);
    for (const Node &listed : qAsConst(m_nodes))
        addSensitiveValue(listed.password);

    QString error;
    if (!m_run.reservePorts(m_options.localPort, &error)) {
        fail(error);
        return;
    }
    QStringList tags;
    QVector<Node> sources;
    const QJsonObject config = CoreConfig::build(node, m_nodes, m_options.localPort, m_run.controllerAddress(),
                                                 m_run.secret(), verbose, m_options.certificatePath,
                                                 &error, &tags, &sources);
    if (config.isEmpty()) {
        fail(error);
        return;
    }
    // When error stays empty (the binding check failed), a fixed message is used instead.
    if (!verifyCore(&error) || !m_core->canBindToClient()) {
        fail(error.isEmpty() ? QStringLiteral("无法创建代理进程保护。") : error);
        return;
    }

    m_run.setLoadedNodes(tags, sources);
    m_currentVerbose = verbose;
    m_currentNode = node;

    if (!m_run.writeConfig(config, &error)) {
        fail(error);
        return;
    }

    QJsonObject requested = node.logFields();
    requested.insert(QStringLiteral("loaded_nodes"), tags.size());
    logEngineEvent(QStringLiteral("connection_requested"), requested);

    const quint64 attempt = m_attempt;
    setState(Starting);
    // A receiver of the state change may already have stopped or replaced this attempt.
    if (attempt != m_attempt)
        return;
    m_startTimer->start();
    startCore(true);
}

bool ProxyHelper::verifyCore(QString *error)
{
    QString digest;
    if (!m_verifier.verify(m_options.corePath, error, &digest))
        return false;
    // An empty digest logs nothing, but verification still counts as passed.
    if (!digest.isEmpty()) {
        logEngineEvent(QStringLiteral("core_verified"),
                       {{QStringLiteral("core_version"), m_verifier.coreVersion()}, {QStringLiteral("sha256"), digest}});
    }
    return true;
}

// ---- Core process ----------------------------------------------------------------

void ProxyHelper::startCore(bool check)
{
    // m_checkMode tells onCoreStarted and onCoreFinished which of the two runs is reporting.
    m_checkMode = check;
    const QStringList arguments{check ? QStringLiteral("check") : QStringLiteral("run"), QStringLiteral("-c"),
                                m_run.configPath()};
    m_core->startCore(m_options.corePath, arguments, !check);
}

void ProxyHelper::onCoreStarted()
{
    // A stop that came while the process was still launching is finished here: the core is killed
    // again, and its exit completes the stop.
    if (m_state == Stopping) {
        m_core->kill();
        return;
    }
    // The check run serves no listener, so only its exit matters.
    if (m_checkMode)
        return;
    // Binding is confirmed only for the real run, before the listener wait begins.
    if (!m_core->confirmBinding()) {
        fail(QStringLiteral("无法启用代理进程保护，连接已取消。"));
        return;
    }
    logEngineEvent(QStringLiteral("core_process_started"),
                   {{QStringLiteral("core_version"), m_verifier.coreVersion()},
                    {QStringLiteral("child_pid"), static_cast<double>(m_core->processId())}});
    m_listenerWait->start(static_cast<quint16>(m_options.localPort));
}

void ProxyHelper::onCoreOutput()
{
    const QStringList lines = m_output.append(m_core->readAllStandardOutput());
    for (const QString &line : lines) {
        const QString redacted = redactText(line);
        // Lines that redact to nothing are neither logged, emitted nor passed to the watcher.
        if (redacted.isEmpty())
            continue;
        logEvent(QStringLiteral("core_output"), {{QStringLiteral("message"), redacted}});
        emit logMessage(redacted, 3);
        m_ladder->watcher()->coreLine(redacted);
    }
}

void ProxyHelper::onCoreFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // Output still buffered at exit is read first, so the last lines are logged before the exit
    // event.
    onCoreOutput();
    const bool expected = m_state == Stopping;
    logEngineEvent(QStringLiteral("core_process_exited"),
                   {{QStringLiteral("exit_code"), exitCode},
                    {QStringLiteral("exit_status"), static_cast<int>(exitStatus)},
                    {QStringLiteral("configuration_check"), m_checkMode},
                    {QStringLiteral("expected_stop"), expected}});
    // An exit during Stopping is the kill that stop() sent. Completing the stop here is what moves
    // the state on and starts any pending request.
    if (expected) {
        completeStop();
        return;
    }
    if (m_checkMode) {
        if (exitCode == 0 && exitStatus == QProcess::NormalExit) {
            const quint64 attempt = m_attempt;
            // The real run starts on the next turn of the event loop, and only if nothing
            // intervened: the captured attempt must still match and the state must still be
            // Starting.
            QTimer::singleShot(0, this, [this, attempt] {
                if (attempt == m_attempt && m_state == Starting)
                    startCore(false);
            });
            return;
        }
        fail(QStringLiteral("代理配置校验失败，请查看日志。"));
        return;
    }
    // Only a connected core that dies is offered to the ladder. When recover() accepts it, the
    // state stays as it is and the ladder drives the next step.
    if (m_state == Connected && m_ladder->recover(QStringLiteral("core_exited")))
        return;
    fail(QStringLiteral("代理内核已退出，系统代理已恢复。"));
}

void ProxyHelper::onCoreError(QProcess::ProcessError error)
{
    // During Stopping the kill itself can raise an error, which is ignored.
    if (m_state == Disconnected || m_state == Stopping)
        return;
    logEngineEvent(QStringLiteral("core_process_error"),
                   {{QStringLiteral("error"), static_cast<int>(error)}, {QStringLiteral("message"), m_core->errorString()}});
    // Other errors are only logged here; a crash is handled when finished arrives.
    if (error == QProcess::FailedToStart)
        fail(QStringLiteral("无法启动代理内核，请查看日志。"));
}

void ProxyHelper::onListenerOpen()
{
    // The listener can open after a stop or a new attempt has begun, so only a still-starting
    // attempt with its core running moves on.
    if (m_state != Starting || m_core->state() != QProcess::Running)
        return;
    logEngineEvent(QStringLiteral("core_listener_ready"), {{QStringLiteral("port"), m_options.localPort}});
    const quint64 attempt = m_attempt;
    setState(Checking);
    if (attempt != m_attempt)
        return;
    startProbe();
}

// ---- Probe -----------------------------------------------------------------------

void ProxyHelper::startProbe()
{
    if (m_state != Checking)
        return;
    // A recovery probe uses the watch probe timeout instead of the start probe timeout.
    const int timeoutMs = m_ladder->isRecovering() ? m_options.watchProbeTimeoutMs : m_options.probeTimeoutMs;
    m_probe->start(static_cast<quint16>(m_options.localPort), m_options.probeUrls, timeoutMs);
}

void ProxyHelper::onProbeFailed()
{
    // Outside Checking, the failure belongs to an attempt that is already over. During recovery
    // the text is only a short reason for the ladder's stepFailed.
    if (m_state != Checking)
        return;
    // A recovery step keeps the system proxy applied: its log says only what failed.
    fail(m_ladder->isRecovering() ? QStringLiteral("probe_failed")
         : m_switching            ? QStringLiteral("无法通过该线路访问检测站点，连接已断开，系统代理已恢复。请查看日志。")
                                  : QStringLiteral("无法通过该节点访问检测站点，系统代理未启用。请查看日志。"));
}

void ProxyHelper::finishConnecting()
{
    // A recovered connection listens on the port the system proxy still points at.
    if (m_options.manageSystemProxy && !m_ladder->isRecovering()) {
        QString error;
        if (!m_recovery.applySystemProxy(m_options.localPort, &error)) {
            logEngineEvent(QStringLiteral("system_proxy_apply_failed"), {{QStringLiteral("message"), error}});
            fail(QStringLiteral("无法设置系统代理，连接已取消。"));
            return;
        }
    }
    m_startTimer->stop();
    // Once the core runs on it, the configuration file is no longer needed and is deleted; a
    // failed deletion is only logged.
    if (!m_run.deleteConfigFile())
        logEngineEvent(QStringLiteral("runtime_config_cleanup_failed"));
    m_switching = false;
    setState(Connected);
    // A receiver of setState may have stopped or replaced the connection, so the ladder starts
    // watching only if the state is still Connected.
    if (m_state == Connected && m_options.watchConnection) {
        m_ladder->connectionUp(m_currentNode, m_nodes,
                               static_cast<quint16>(m_options.localPort), m_options.probeUrls.first(),
                               m_run.controllerPort(), m_run.secret());
    }
}

// ---- Switch ----------------------------------------------------------------------

void ProxyHelper::switchNode(const Node &node)
{
    // A probe or controller request still running from an earlier attempt is cancelled before this
    // one starts.
    abortRequests();
    const quint64 attempt = ++m_attempt;
    const QString tag = node.tag();
    // m_switching picks the failure text and lets canSwitchTo accept Checking while this switch is
    // being probed.
    m_switching = true;
    m_currentNode = node;
    logEngineEvent(QStringLiteral("node_switch_requested"), node.logFields());
    setState(Checking);
    if (attempt != m_attempt)
        return;

    // The controller selects the node's outbound tag in the running core, and onSwitchSelected
    // then probes through it.
    m_controller->select(m_run.controllerPort(), m_run.secret(), tag, m_options.switchTimeoutMs);
}

void ProxyHelper::onSwitchSelected()
{
    startProbe();
}

// ---- Recovery --------------------------------------------------------------------

void ProxyHelper::recoverOn(const Node &node, bool restart)
{
    // A restart, or a node the core cannot switch to, goes through a full stop; the verbosity
    // stays what it was.
    if (!restart && canSwitchTo(node, m_currentVerbose)) {
        switchNode(node);
        return;
    }
    // The stop kills the core (also a stopped one) and starts the pending node once it is gone.
    m_pending = {node, m_currentVerbose};
    stop(false);
}

void ProxyHelper::giveUpRecovery(const QString &reason)
{
    m_pending = PendingRequest();
    // stop(true) ends in Failed, and a failed proxy restore is reported in place of the ladder's
    // reason.
    const QString restoreError = stop(true);
    emit recoveryFailed(restoreError.isEmpty() ? reason : restoreError);
}

// ---- Stop ------------------------------------------------------------------------

void ProxyHelper::fail(const QString &message)
{
    // The message is redacted once here, for both the ladder and the log.
    const QString error = redactText(message);
    // During recovery a failure ends only the current step: timers and requests stop, no stop
    // happens, and the ladder chooses what follows.
    if (m_ladder->isRecovering()) {
        m_startTimer->stop();
        abortRequests();
        m_ladder->stepFailed(error);
        return;
    }
    // A failure drops any queued request, so nothing restarts after this stop.
    m_pending = PendingRequest();
    logEngineEvent(QStringLiteral("connection_failed"), {{QStringLiteral("message"), error}});
    const QString restoreError = stop(true);
    emit errorOccurred(restoreError.isEmpty() ? error : restoreError);
}

QString ProxyHelper::stop(bool failure)
{
    // Bumping the attempt makes every deferred callback, such as the delayed real run or a pending
    // start, do nothing.
    ++m_attempt;
    m_failedStop = failure;
    m_switching = false;
    m_startTimer->stop();
    m_listenerWait->stop();
    abortRequests();

    QString restoreError;
    // A restart during recovery keeps the system proxy on the same local port.
    if (!m_ladder->isRecovering() && !m_recovery.releaseSystemProxy(&restoreError)) {
        logEngineEvent(QStringLiteral("system_proxy_restore_failed"), {{QStringLiteral("message"), restoreError}});
        // A failed restore turns even a user's disconnect into Failed.
        m_failedStop = true;
    } else {
        restoreError.clear();
    }

    // With a core still alive, the stop finishes later in onCoreFinished; otherwise it completes
    // at once, before stop() returns.
    if (m_core->state() != QProcess::NotRunning) {
        setState(Stopping);
        m_core->kill();
    } else {
        completeStop();
    }
    return restoreError;
}

void ProxyHelper::abortRequests()
{
    m_probe->cancel();
    m_controller->cancel();
}

void ProxyHelper::completeStop()
{
    m_startTimer->stop();
    m_listenerWait->stop();
    abortRequests();

    m_run.clear();

    const quint64 attempt = m_attempt;
    setState(m_failedStop ? Failed : Disconnected);
    // A receiver of the state change that made a request of its own overrides the
    // pending one.
    if (attempt != m_attempt)
        m_pending = PendingRequest();
    // An empty record means nothing is pending.
    if (m_pending.node.record.isEmpty())
        return;
    const PendingRequest request = m_pending;
    m_pending = PendingRequest();
    // The pending start runs on the next turn, after the stop's state change has been delivered;
    // the captured attempt drops it if anything else happened in between.
    QTimer::singleShot(0, this, [this, request, attempt] {
        if (attempt == m_attempt)
            startSequence(request.node, request.verbose);
    });
}
