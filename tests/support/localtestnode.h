#pragma once

#include "support/httpsresponder.h"
#include "support/testcertificates.h"
#include "support/trojanserver.h"

#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>
#include <vector>

// A complete local node: a throwaway CA and leaf certificate, the HTTPS responder and one
// or more trojan servers, all on 127.0.0.1 in a temporary directory. Server i sends its
// traffic out as 127.0.0.<i + 2>, so /cdn-cgi/trace tells which server carried a request.
class LocalTestNode : public QObject
{
    Q_OBJECT
public:
    explicit LocalTestNode(QObject *parent = nullptr);
    ~LocalTestNode() override;

    // Before start: host names the certificate also names and sing-box servers answer from
    // the local responder (see TrojanServer::setLocalStandIn).
    void setStandInHosts(const QStringList &hosts) { m_standInHosts = hosts; }

    bool start(QString *error, int trojanServers = 1,
               TrojanServer::Implementation impl = TrojanServer::Implementation::Trojan);
    void stop();

    TestCertificates &certificates() { return m_certificates; }
    HttpsResponder &responder() { return m_responder; }
    TrojanServer &server(int index = 0) { return *m_servers.at(size_t(index)); }
    int serverCount() const { return int(m_servers.size()); }

    // Node records of every server, ids 1, 2, ... in server order.
    QJsonArray nodes() const;
    // { responder /generate_204, responder /cdn-cgi/trace }
    QList<QUrl> probeUrls() const;
    // The temporary directory everything lives in.
    QString directory() const;

private:
    std::unique_ptr<QTemporaryDir> m_directory;
    QStringList m_standInHosts;
    TestCertificates m_certificates;
    HttpsResponder m_responder;
    std::vector<std::unique_ptr<TrojanServer>> m_servers;
};
