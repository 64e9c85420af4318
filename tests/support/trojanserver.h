#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class ChildProcess;
class QTcpServer;
class TestCertificates;

// A real trojan server process on 127.0.0.1 at a free port: Debian's trojan package, or
// the trojan inbound of sing-box. It forwards authenticated connections to whatever
// address the client asks for. Stopped by stop() and by the destructor.
class TrojanServer : public QObject
{
    Q_OBJECT
public:
    enum class Implementation {
        Trojan,  // Debian's trojan: forwards a wrong password's bytes to a fallback that closes
        SingBox, // sing-box's trojan inbound: closes on a wrong password
    };

    explicit TrojanServer(QObject *parent = nullptr);
    ~TrojanServer() override;

    // Before start: the loopback address (127.x.y.z) the server's outgoing connections
    // should come from. sing-box binds it; Debian's trojan cannot, so LocalTestNode has
    // the responder label that process's connections with it instead. Empty: 127.0.0.1.
    void setExitAddress(const QString &address) { m_exitAddress = address; }
    QString exitAddress() const;
    // Before start, sing-box only: connections to these host names reach 127.0.0.1:`port`
    // instead, so a machine without Internet access still answers well-known addresses.
    void setLocalStandIn(const QStringList &hosts, quint16 port)
    {
        m_standInHosts = hosts;
        m_standInPort = port;
    }

    bool start(Implementation impl, const TestCertificates &certs, const QString &password, QString *error);
    void stop(); // terminate and wait; also in the destructor

    Implementation implementation() const { return m_implementation; }
    bool isRunning() const;
    qint64 processId() const;
    quint16 port() const { return m_port; }
    QString password() const { return m_password; }
    QString serverName() const { return m_serverName; } // the TLS name in the leaf certificate
    // A Node record for this server: id, servernameCN, servernameEN, isValid 1,
    // remoteAddr "127.0.0.1", remotePort, password, sni.
    QJsonObject nodeObject(qint64 id) const;

    // Connections Debian's trojan handed to its fallback (wrong password, not trojan).
    int fallbackConnectionCount() const { return m_fallbackConnections; }
    // What the server printed so far (the last 64 KiB), for failure messages.
    QString output() const;

private:
    bool startOnce(const TestCertificates &certs, QString *error);
    bool writeConfiguration(const TestCertificates &certs, QString *path, QString *error);
    bool waitUntilListening(QString *error);
    void collectOutput();

    Implementation m_implementation = Implementation::Trojan;
    QString m_password;
    QStringList m_standInHosts;
    quint16 m_standInPort = 0;
    QString m_serverName;
    QString m_exitAddress;
    quint16 m_port = 0;
    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<ChildProcess> m_process;
    std::unique_ptr<QTcpServer> m_fallback;
    int m_fallbackConnections = 0;
    QByteArray m_output;
};
