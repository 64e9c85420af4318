/*
 * Runs a trojan server child process for tests, either the trojan program or sing-box's trojan
 * inbound, and reports when it is listening. start() resets state and creates a temporary
 * directory. For the trojan program it also opens a loopback fallback listener that counts and
 * drops connections. Then, up to three times, startOnce() probes a port, writes server.json,
 * launches the process and polls until a TCP connect succeeds. Merged process output is gathered
 * through readyRead into a buffer capped at 64 KiB for error messages. stop() runs before each
 * start and in the destructor.
 */
#include "support/trojanserver.h"

#include "support/childprocess.h"
#include "support/testcertificates.h"
#include "support/testenvironment.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Each attempt probes a fresh port, so a lost port race can happen three times before start()
// gives up.
constexpr int kStartAttempts = 3;
// Upper bound for the listen poll. Each round spends up to 25 ms watching for an exit and up to
// 200 ms on the probe connect.
constexpr int kListenTimeoutMs = 10000;
// Cap on kept output: for example, 70000 gathered bytes are cut to the newest 65536.
constexpr int kMaxOutput = 64 * 1024;

QJsonObject trojanConfiguration(quint16 port, quint16 fallbackPort, const QString &password,
                                const TestCertificates &certs)
{
    return QJsonObject{
        {QStringLiteral("run_type"), QStringLiteral("server")},
        {QStringLiteral("local_addr"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("local_port"), port},
        {QStringLiteral("remote_addr"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("remote_port"), fallbackPort},
        {QStringLiteral("password"), QJsonArray{password}},
        {QStringLiteral("log_level"), 1},
        {QStringLiteral("ssl"),
         QJsonObject{{QStringLiteral("cert"), certs.leafCertificatePath()},
                     {QStringLiteral("key"), certs.leafKeyPath()},
                     {QStringLiteral("key_password"), QString()},
                     {QStringLiteral("prefer_server_cipher"), true},
                     {QStringLiteral("alpn"), QJsonArray{QStringLiteral("http/1.1")}},
                     {QStringLiteral("reuse_session"), true},
                     {QStringLiteral("session_ticket"), false},
                     {QStringLiteral("session_timeout"), 600},
                     {QStringLiteral("plain_http_response"), QString()},
                     {QStringLiteral("curves"), QString()},
                     {QStringLiteral("dhparam"), QString()}}},
        {QStringLiteral("tcp"),
         QJsonObject{{QStringLiteral("no_delay"), true},
                     {QStringLiteral("keep_alive"), true},
                     {QStringLiteral("reuse_port"), false},
                     {QStringLiteral("fast_open"), false}}},
        {QStringLiteral("mysql"), QJsonObject{{QStringLiteral("enabled"), false}}},
    };
}

// Sends connections to `hosts` to 127.0.0.1:`port`; no rule when `hosts` is empty.
QJsonObject standInRoute(const QStringList &hosts, quint16 port)
{
    // An empty object makes singBoxConfiguration leave out the route section entirely.
    if (hosts.isEmpty())
        return {};
    const QJsonObject rule{{QStringLiteral("domain"), QJsonArray::fromStringList(hosts)},
                           {QStringLiteral("action"), QStringLiteral("route")},
                           {QStringLiteral("outbound"), QStringLiteral("direct")},
                           {QStringLiteral("override_address"), QStringLiteral("127.0.0.1")},
                           {QStringLiteral("override_port"), port}};
    return QJsonObject{{QStringLiteral("rules"), QJsonArray{rule}}};
}

QJsonObject singBoxConfiguration(quint16 port, const QString &password, const QString &serverName,
                                 const QString &exitAddress, const TestCertificates &certs,
                                 const QJsonObject &route)
{
    QJsonObject direct{{QStringLiteral("type"), QStringLiteral("direct")},
                       {QStringLiteral("tag"), QStringLiteral("direct")}};
    // Binding the IPv4 source lets the responder tell which server a request came through. When
    // exitAddress is empty, no source is bound.
    if (!exitAddress.isEmpty())
        direct.insert(QStringLiteral("inet4_bind_address"), exitAddress);
    QJsonObject configuration{
        {QStringLiteral("log"), QJsonObject{{QStringLiteral("level"), QStringLiteral("info")}}},
        {QStringLiteral("inbounds"),
         QJsonArray{QJsonObject{
                 {QStringLiteral("type"), QStringLiteral("trojan")},
                 {QStringLiteral("listen"), QStringLiteral("127.0.0.1")},
                 {QStringLiteral("listen_port"), port},
                 {QStringLiteral("users"),
                  QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("user")},
                                         {QStringLiteral("password"), password}}}},
                 {QStringLiteral("tls"),
                  QJsonObject{{QStringLiteral("enabled"), true},
                              {QStringLiteral("server_name"), serverName},
                              {QStringLiteral("certificate_path"), certs.leafCertificatePath()},
                              {QStringLiteral("key_path"), certs.leafKeyPath()}}}}}},
        {QStringLiteral("outbounds"), QJsonArray{direct}},
    };
    if (!route.isEmpty())
        configuration.insert(QStringLiteral("route"), route);
    return configuration;
}

} // namespace

TrojanServer::TrojanServer(QObject *parent)
    : QObject(parent)
{
}

TrojanServer::~TrojanServer()
{
    stop();
}

QString TrojanServer::exitAddress() const
{
    return m_exitAddress.isEmpty() ? QStringLiteral("127.0.0.1") : m_exitAddress;
}

bool TrojanServer::start(Implementation impl, const TestCertificates &certs, const QString &password,
                         QString *error)
{
    // Stopping first lets start() be called on a server that is already running.
    stop();
    m_implementation = impl;
    m_password = password;
    m_serverName = certs.dnsNames().value(0, QStringLiteral("127.0.0.1"));
    // A fresh directory for each start holds server.json; replacing the pointer deletes the
    // previous directory.
    m_directory = std::make_unique<QTemporaryDir>();
    if (!m_directory->isValid()) {
        *error = QStringLiteral("cannot create a temporary directory for the trojan server");
        return false;
    }
    if (impl == Implementation::Trojan) {
        // Debian's trojan sends anything that is not a valid trojan request to a fallback
        // address; this one closes at once, so a wrong password fails fast.
        m_fallback = std::make_unique<QTcpServer>();
        // The system picks the port, and writeConfiguration() reads it back through serverPort().
        if (!m_fallback->listen(QHostAddress::LocalHost, 0)) {
            *error = QStringLiteral("cannot open the trojan fallback: %1").arg(m_fallback->errorString());
            return false;
        }
        // A loop drains the pending queue because one signal can cover several connections. Each
        // one is counted, then aborted at once.
        connect(m_fallback.get(), &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_fallback->nextPendingConnection()) {
                ++m_fallbackConnections;
                socket->abort();
                socket->deleteLater();
            }
        });
    }
    // The free port may be taken between the probe and the server's bind: try another.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (startOnce(certs, error))
            return true;
    }
    // After the last failure, the fallback and any process are torn down, and error keeps the last
    // attempt's message.
    stop();
    return false;
}

bool TrojanServer::startOnce(const TestCertificates &certs, QString *error)
{
    // Probed anew on each attempt, so a port lost in the previous attempt is not tried again.
    m_port = freeLocalPort();
    QString configPath;
    if (m_port == 0) {
        *error = QStringLiteral("no free local port");
        return false;
    }
    // Must come after m_port is set, because the configuration embeds it.
    if (!writeConfiguration(certs, &configPath, error))
        return false;

    // Output from a failed earlier attempt is dropped, so messages describe only this process.
    m_output.clear();
    m_process = std::make_unique<ChildProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Connected before start, so nothing printed during startup is missed.
    connect(m_process.get(), &QProcess::readyRead, this, &TrojanServer::collectOutput);
    // The trojan program is found on PATH by name; sing-box runs from the build's core directory
    // with its run subcommand.
    if (m_implementation == Implementation::Trojan)
        m_process->start(QStringLiteral("trojan"), {QStringLiteral("-c"), configPath});
    else
        m_process->start(coreBinaryPath(), {QStringLiteral("run"), QStringLiteral("-c"), configPath});
    if (!m_process->waitForStarted(5000)) {
        *error = QStringLiteral("cannot start the trojan server: %1").arg(m_process->errorString());
        // Reset without stop() because the process never started.
        m_process.reset();
        return false;
    }
    if (!waitUntilListening(error)) {
        // The remaining output is read after stopping, so output() still shows it; the next
        // attempt replaces the process object.
        m_process->stop();
        collectOutput();
        return false;
    }
    return true;
}

bool TrojanServer::writeConfiguration(const TestCertificates &certs, QString *path, QString *error)
{
    const QJsonObject configuration = m_implementation == Implementation::Trojan
            ? trojanConfiguration(m_port, m_fallback->serverPort(), m_password, certs)
            : singBoxConfiguration(m_port, m_password, m_serverName, m_exitAddress, certs,
                                   standInRoute(m_standInHosts, m_standInPort));
    *path = m_directory->filePath(QStringLiteral("server.json"));
    // QSaveFile replaces server.json only on commit(), so a failed write never leaves a
    // half-written configuration for the child.
    QSaveFile file(*path);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(QJsonDocument(configuration).toJson()) < 0 || !file.commit()) {
        *error = QStringLiteral("cannot write %1").arg(*path);
        return false;
    }
    return true;
}

bool TrojanServer::waitUntilListening(QString *error)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kListenTimeoutMs) {
        // Doubles as a short sleep that notices an early exit (a port taken meanwhile).
        if (m_process->waitForFinished(25) || m_process->state() == QProcess::NotRunning) {
            collectOutput();
            *error = QStringLiteral("the trojan server exited with %1: %2")
                             .arg(m_process->exitCode())
                             .arg(output().right(2000));
            return false;
        }
        // Only a plain TCP connect is tried; no TLS handshake takes place.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        if (probe.waitForConnected(200)) {
            probe.abort();
            return true;
        }
    }
    *error = QStringLiteral("the trojan server did not listen on port %1 within %2 ms: %3")
                     .arg(m_port)
                     .arg(kListenTimeoutMs)
                     .arg(output().right(2000));
    // On timeout the process is still running; startOnce() stops it before the next attempt.
    return false;
}

void TrojanServer::stop()
{
    if (m_process) {
        // Disconnecting first keeps collectOutput() from running while the process is being torn
        // down.
        m_process->disconnect(this);
        m_process->stop();
        m_process.reset();
    }
    // Closes the fallback listener; this is harmless when none exists.
    m_fallback.reset();
}

bool TrojanServer::isRunning() const
{
    // False both when no process was made and once it has exited.
    return m_process && m_process->state() == QProcess::Running;
}

qint64 TrojanServer::processId() const
{
    // 0 when no process exists, which the test's "greater than 0" check relies on.
    return m_process ? m_process->processId() : 0;
}

QJsonObject TrojanServer::nodeObject(qint64 id) const
{
    // Uses the port chosen by the last start(). The two name fields embed the id, and sni is the
    // certificate name picked in start().
    return QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("servernameCN"), QStringLiteral("本地测试节点 %1").arg(id)},
        {QStringLiteral("servernameEN"), QStringLiteral("local test %1").arg(id)},
        {QStringLiteral("isValid"), 1},
        {QStringLiteral("remoteAddr"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("remotePort"), m_port},
        {QStringLiteral("password"), m_password},
        {QStringLiteral("sni"), m_serverName},
    };
}

void TrojanServer::collectOutput()
{
    // Also called right after a failed start, when the process may already be gone.
    if (!m_process)
        return;
    m_output += m_process->readAll();
    if (m_output.size() > kMaxOutput)
        m_output = m_output.right(kMaxOutput);
}

QString TrojanServer::output() const
{
    // The raw bytes are decoded with the local 8-bit encoding only when asked for.
    return QString::fromLocal8Bit(m_output);
}
