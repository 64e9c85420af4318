#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Proves that traffic flows through a local HTTP proxy: fetches the given URLs through
// it one after another until one answers 200 or 204. Knows nothing of who runs the
// proxy, so it serves a fresh connection as well as one that has been up for a while.
class ConnectionProbe : public QObject
{
    Q_OBJECT
public:
    explicit ConnectionProbe(QObject *parent = nullptr);
    ~ConnectionProbe() override;

    // Starts over, cancelling a probe still running. `timeoutMs` applies to each URL. An
    // empty list fails at once.
    void start(quint16 proxyPort, const QList<QUrl> &urls, int timeoutMs);
    // Ends a running probe; neither passed() nor failed() follows.
    void cancel();
    bool isRunning() const { return !m_reply.isNull(); }

signals:
    void passed();
    // Every URL failed; `reason` is the last URL's error, for the log.
    void failed(QString reason);
    // A step worth logging: proxy_probe_started, proxy_probe_timeout, proxy_probe.
    void eventOccurred(QString name, QJsonObject fields);

private:
    void startNext();
    void onTimeout();
    void onFinished(QNetworkReply *reply);

    QNetworkAccessManager *m_manager = nullptr;
    QTimer *m_timer = nullptr;
    QElapsedTimer m_clock;
    QList<QUrl> m_urls;
    int m_index = 0;
    int m_timeoutMs = 0;
    QString m_lastError;
    // Raised by every start and cancel: a receiver of a signal may have ended this run.
    quint64 m_run = 0;
    QPointer<QNetworkReply> m_reply;
};
