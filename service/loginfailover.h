#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The decisions of a login-type request (login, free trial) apart from the network and
// the boxes: a gateway that fails without a service answer gives the same request to
// the next gateway of the entry document, one attempt at a time; the service's own
// refusals, and a failure on the last gateway, are shown to the user.
class LoginFailover
{
public:
    struct Step {
        enum Kind {
            // The service accepted: apply the login answer.
            Accept,
            // Make `gatewayUrl` the API base and send request() there.
            SendToGateway,
            // Tell the user the attempt failed with (code, answer).
            ShowFailure,
        };
        Kind kind = ShowFailure;
        int gateway = 0;
        QString gatewayUrl;
        QJsonObject answer;
        int code = 0;
    };

    // The usable gateways of the adopted entry document, in its order.
    void setGateways(const QStringList &gateways) { m_gateways = gateways; }
    QStringList gateways() const { return m_gateways; }

    // The request an attempt sends, and repeats on the next gateway.
    void setRequest(const QString &path, const QJsonObject &body);
    QString requestPath() const { return m_requestPath; }
    QJsonObject requestBody() const { return m_requestBody; }

    // The outcome of the request: HttpUtils' code and answer.
    Step answered(const QJsonObject &answer, int code);

    int gatewayIndex() const { return m_gatewayIndex; }

private:
    QStringList m_gateways;
    int m_gatewayIndex = 0;
    QString m_requestPath;
    QJsonObject m_requestBody;
};
