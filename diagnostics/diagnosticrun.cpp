/*
 * Drives one diagnostic run on a private event loop. exec() arms the deadline and queues the
 * engine's connect; the first Connected state starts two GETs of the test URL, one through each
 * loopback proxy manager. The second finished transfer, an engine error, the deadline or a
 * termination request all go through requestStop, which disconnects the engine; finish then runs
 * once the engine is Disconnected or Failed. finish compares the system proxy with the
 * constructor's snapshot, completes the report, saves it redacted and exits the loop with 0 or 1.
 */
#include "diagnostics/diagnosticrun.h"

#include "diagnostics/diagnosticreport.h"
#include "log/applicationidentity.h"
#include "log/eventlog.h"
#include "proxy/systemproxy.h"

#include <QFileInfo>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// Per-request limit for setTransferTimeout: 15 s without progress aborts that GET with an error.
constexpr int kTransferTimeoutMs = 15000;
// Start limit handed to the engine, half of the run's default 90 s deadline.
constexpr int kEngineStartTimeoutMs = 45000;
// One transfer through the HTTP listener, one through the SOCKS5 listener.
constexpr int kTransferCount = 2;

QString stateKey(ProxyHelper::State state)
{
    // The enumerator's name from Qt's meta-data, so the report lists "Connected" rather than a
    // number.
    return QString::fromLatin1(QMetaEnum::fromType<ProxyHelper::State>().valueToKey(state));
}

QNetworkAccessManager *managerThrough(QNetworkProxy::ProxyType type, int port, QObject *parent)
{
    auto *manager = new QNetworkAccessManager(parent);
    manager->setProxy(QNetworkProxy(type, QStringLiteral("127.0.0.1"), quint16(port)));
    return manager;
}

// Every value passes through redaction; the keys stay, since whole-object redaction would
// blank "credentials_removed_after_start" for its name alone.
QJsonObject redactedValues(const QJsonObject &report)
{
    QJsonObject redacted;
    for (auto it = report.begin(); it != report.end(); ++it)
        redacted.insert(it.key(), redactJson(it.value()));
    return redacted;
}

} // namespace

DiagnosticRun::DiagnosticRun(const DiagnosticInput &input, QObject *parent)
    : QObject(parent)
    , m_input(input)
{
    // Registered before anything is logged or reported, so the password is replaced in every later
    // log record and in the saved report.
    addSensitiveValue(m_input.node.password);
    m_engine = std::make_unique<ProxyHelper>(engineOptions());
    // Taken before the engine connects; finish compares the end state with it, and a failed read
    // here makes "system_proxy_restored" false.
    m_startSnapshotRead = readSystemProxy(&m_startSnapshot);

    m_report.insert(QStringLiteral("version"), QString::fromLatin1(kApplicationVersion));
    // Host and port as the node file holds them, so the report shows what was tested.
    for (const auto &[reportKey, value] :
         {std::pair{"host", m_input.node.sentHost()}, std::pair{"remote_port", m_input.node.sentPort()}}) {
        // A node file lacking host or port simply leaves that key out of the report.
        if (!value.isUndefined())
            m_report.insert(QLatin1String(reportKey), value);
    }
    m_report.insert(QStringLiteral("tls_verification"), true);
    m_report.insert(QStringLiteral("manage_system_proxy"), m_input.manageSystemProxy);
    m_report.insert(QStringLiteral("log_directory"), logDirectory());

    m_httpManager = managerThrough(QNetworkProxy::HttpProxy, m_input.port, this);
    m_socksManager = managerThrough(QNetworkProxy::Socks5Proxy, m_input.port, this);

    // Fires once; restarted only by setDeadlineMs and stopped in finish.
    m_deadline.setSingleShot(true);
    connect(m_engine.get(), &ProxyHelper::stateChanged, this, &DiagnosticRun::onStateChanged);
    connect(m_engine.get(), &ProxyHelper::errorOccurred, this, &DiagnosticRun::onEngineError);
    connect(&m_deadline, &QTimer::timeout, this, &DiagnosticRun::onDeadline);
}

DiagnosticRun::~DiagnosticRun() = default;

ProxyHelper::Options DiagnosticRun::engineOptions() const
{
    ProxyHelper::Options options;
    options.localPort = m_input.port;
    options.manageSystemProxy = m_input.manageSystemProxy;
    options.probeUrls = diagnosticProbeUrls(m_input.testUrl);
    options.startTimeoutMs = kEngineStartTimeoutMs;
    // One connection, one report: a diagnostic reports what it found and never repairs it
    // on its own, so a broken node shows in the report instead of being moved away from.
    options.watchConnection = false;
    return options;
}

void DiagnosticRun::setDeadlineMs(int milliseconds)
{
    m_deadlineMs = milliseconds;
    if (m_deadline.isActive())
        m_deadline.start(m_deadlineMs);
}

int DiagnosticRun::exec()
{
    m_deadline.start(m_deadlineMs);
    // Deferred so connectToNode runs inside m_loop, after exec() is waiting; the guard skips it
    // when stopOnTermination ran first.
    QTimer::singleShot(0, this, [this] {
        // A termination request may already have ended the run.
        if (!m_stopping)
            m_engine->connectToNode(m_input.node, true);
    });
    const int code = m_loop.exec();
    // Destroying the engine releases the system proxy once more if it still owns it.
    m_engine.reset();
    return code;
}

void DiagnosticRun::onStateChanged(ProxyHelper::State state)
{
    // Every state is appended in the order it arrives, repeats included.
    m_stateTransitions.append(stateKey(state));
    // Kept so finish can check this file after the engine has stopped; while it stays empty (the
    // engine never started) finish counts the config as removed.
    if (state == ProxyHelper::Starting)
        m_configPath = m_engine->configPath();
    // Once stopping, either resting state completes the run, whatever caused the stop.
    if (m_stopping && (state == ProxyHelper::Disconnected || state == ProxyHelper::Failed)) {
        finish();
        return;
    }
    // Only the first Connected starts transfers; a later one is recorded and nothing more.
    if (state == ProxyHelper::Connected && !m_transfersStarted)
        startTransfers();
}

void DiagnosticRun::onEngineError(const QString &message)
{
    // insert replaces, so when several causes arrive the last one recorded before finish is
    // reported.
    m_report.insert(QStringLiteral("error"), message);
    requestStop();
}

void DiagnosticRun::onDeadline()
{
    m_report.insert(QStringLiteral("error"), QStringLiteral("Diagnostic deadline exceeded"));
    requestStop();
}

void DiagnosticRun::stopOnTermination()
{
    // Ignored after the report is written or when a signal was already handled.
    if (m_finished || m_terminated)
        return;
    m_terminated = true;
    m_report.insert(QStringLiteral("error"), QStringLiteral("Diagnostic stopped by a termination signal"));
    requestStop();
}

void DiagnosticRun::requestStop()
{
    // Idempotent: the second transfer, an error and the deadline may all ask to stop.
    if (m_stopping)
        return;
    m_stopping = true;
    m_engine->disconnectFromNode();
    const ProxyHelper::State state = m_engine->state();
    // When the engine is already at rest, finish now; otherwise onStateChanged finishes on the
    // next Disconnected or Failed.
    if (state == ProxyHelper::Disconnected || state == ProxyHelper::Failed)
        finish();
}

bool DiagnosticRun::systemProxyApplied() const
{
    if (!m_input.manageSystemProxy)
        return false;
    QJsonObject current;
    if (!readSystemProxy(&current))
        return false;
    return current.value(QStringLiteral("server")).toString() == QStringLiteral("127.0.0.1:%1").arg(m_input.port);
}

void DiagnosticRun::startTransfers()
{
    m_transfersStarted = true;
    // Checked at the moment of Connected: the config must already be gone from disk.
    m_report.insert(QStringLiteral("credentials_removed_after_start"),
                    !QFileInfo::exists(m_engine->configPath()));
    m_report.insert(QStringLiteral("system_proxy_applied"), systemProxyApplied());
    startTransfer(QStringLiteral("HTTP"), m_httpManager);
    startTransfer(QStringLiteral("SOCKS5"), m_socksManager);
}

void DiagnosticRun::startTransfer(const QString &protocol, QNetworkAccessManager *manager)
{
    QNetworkRequest request(m_input.testUrl);
    request.setTransferTimeout(kTransferTimeoutMs);
    // Started just before get() and copied into the lambda, so elapsed_ms covers request to
    // finished.
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = manager->get(request);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, protocol, clock] { onTransferFinished(reply, protocol, clock.elapsed()); });
}

void DiagnosticRun::onTransferFinished(QNetworkReply *reply, const QString &protocol, qint64 elapsedMs)
{
    // Freed once control returns to the event loop, after this handler has read from it.
    reply->deleteLater();
    // A transfer that ends after the run began to stop proves nothing either way.
    if (m_stopping)
        return;

    const QByteArray body = reply->readAll();
    // 0 when no HTTP response arrived, such as a refused proxy connection, since an invalid
    // attribute converts to 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    QJsonObject entry{
        {QStringLiteral("protocol"), protocol},
        {QStringLiteral("http_status"), status},
        {QStringLiteral("success"), error == QNetworkReply::NoError && status == 200},
        {QStringLiteral("elapsed_ms"), elapsedMs},
        {QStringLiteral("bytes"), body.size()},
        {QStringLiteral("network_error"), int(error)},
        {QStringLiteral("message"),
         error == QNetworkReply::NoError ? QString() : redactText(reply->errorString())},
    };
    const QString exitAddress = exitAddressFromTrace(body);
    if (!exitAddress.isNull())
        entry.insert(QStringLiteral("exit_ip"), exitAddress);

    m_transfers.append(entry);
    logEvent(QStringLiteral("diagnostic_transfer"), entry);
    // The second recorded transfer ends the run; there is no third.
    if (m_transfers.size() == kTransferCount)
        requestStop();
}

bool DiagnosticRun::allTransfersSucceeded() const
{
    // Fewer than two entries, because a transfer was discarded while stopping or never started,
    // counts as failure.
    if (m_transfers.size() != kTransferCount)
        return false;
    for (const QJsonValue &transfer : m_transfers) {
        if (!transfer.toObject().value(QStringLiteral("success")).toBool())
            return false;
    }
    return true;
}

void DiagnosticRun::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_deadline.stop();

    QJsonObject endSnapshot;
    const bool endSnapshotRead = readSystemProxy(&endSnapshot);
    // Both reads must succeed and the objects must match exactly; any failed read counts as not
    // restored.
    const bool restored = m_startSnapshotRead && endSnapshotRead && endSnapshot == m_startSnapshot;
    const bool configRemoved = m_configPath.isEmpty() || !QFileInfo::exists(m_configPath);
    m_report.insert(QStringLiteral("system_proxy_restored"), restored);
    m_report.insert(QStringLiteral("core_version"), m_engine->coreVersion());
    m_report.insert(QStringLiteral("state_transitions"), m_stateTransitions);
    m_report.insert(QStringLiteral("transfers"), m_transfers);
    m_report.insert(QStringLiteral("runtime_config_removed"), configRemoved);

    // Every check must hold; system_proxy_applied matters only when the run was asked to manage
    // the system proxy.
    const bool success = !m_terminated && allTransfersSucceeded() && restored
            && m_engine->state() == ProxyHelper::Disconnected && configRemoved
            && m_report.value(QStringLiteral("credentials_removed_after_start")).toBool()
            && (!m_input.manageSystemProxy || m_report.value(QStringLiteral("system_proxy_applied")).toBool());
    m_report.insert(QStringLiteral("success"), success);

    // Saved even on failure, so the report records why.
    const bool saved = saveDiagnosticReport(m_input.reportPath, redactedValues(m_report));
    logEvent(QStringLiteral("diagnostic_completed"),
             {{QStringLiteral("success"), success}, {QStringLiteral("report_saved"), saved}});
    // A successful run whose report could not be saved still exits with 1.
    const int code = success && saved ? 0 : 1;
    // Deferred because finish can run before m_loop.exec() has started, such as after a stop
    // requested before exec(); the queued exit lands in the running loop.
    QTimer::singleShot(0, this, [this, code] { m_loop.exit(code); });
}
