#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QNetworkRequest;
class QNetworkReply;

// The proxy core's local controller: switches the core's selector to another of the
// outbounds it has loaded, without restarting the core.
class CoreController : public QObject
{
    Q_OBJECT
public:
    explicit CoreController(QObject *parent = nullptr);
    ~CoreController() override;

    // A fresh random secret for the controller of a core about to start.
    static QString makeSecret();
    // A request to the controller at 127.0.0.1:`port` for `path`, carrying `secret`.
    static QNetworkRequest request(int port, const QString &secret, const QString &path);

    // Asks the controller at 127.0.0.1:`port` to route through outbound `tag`, cancelling
    // a request still running. The controller has `timeoutMs` to answer.
    void select(int port, const QString &secret, const QString &tag, int timeoutMs);
    // Drops a running request; neither selected() nor failed() follows.
    void cancel();

signals:
    void selected();
    void failed();
    // node_switch, with the controller's answer.
    void eventOccurred(QString name, QJsonObject fields);

private:
    void onFinished(QNetworkReply *reply);

    QNetworkAccessManager *m_manager = nullptr;
    QPointer<QNetworkReply> m_reply;
    QElapsedTimer m_clock;
    // Raised by every request and cancel: a receiver of a signal may have ended this one.
    quint64 m_run = 0;
};
