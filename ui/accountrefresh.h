#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>

class HttpUtils;

// Asks the service for the signed-in account's record again and stores the answer in the
// session. At most one request is in flight: a refresh asked for meanwhile runs once
// more when its answer is in.
class AccountRefresh : public QObject
{
    Q_OBJECT

public:
    explicit AccountRefresh(QObject *parent);

    void refresh();
    // Drops the request in flight, unheard, and any refresh asked for after it.
    void cancel();

signals:
    // A new record of the account is in the session store.
    void refreshed();
    // The service refused the session's token.
    void tokenRefused();

private:
    void adopt(const QJsonObject &returnJson, int returnCode);
    void refuse();
    void dropClient();

    QPointer<HttpUtils> m_client;
    bool m_pending = false;
};
