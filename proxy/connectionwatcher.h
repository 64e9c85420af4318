#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class ConnectionProbe;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Watches a live connection: a cheap probe through the local proxy at a calm interval, a
// check on request (the network changed, the machine woke up), a check when the core
// reports a burst of connections it could not open, and a look at the core's controller
// every few seconds, which a hung or stopped core cannot answer. One failed probe is no
// verdict: a check fails only when two of up to three probes fail, so a node that drops
// one request in ten never counts as lost.
class ConnectionWatcher : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        int intervalMs = 60000;
        // Time allowed for one probe of a check.
        int probeTimeoutMs = 3000;
        // How often the controller is asked whether the core still answers, and how long
        // it has; 0 leaves the controller alone.
        int controllerIntervalMs = 2000;
        int controllerTimeoutMs = 1000;
        // This many connection errors from the core within the window start a check.
        int errorBurst = 3;
        int errorWindowMs = 5000;
    };

    explicit ConnectionWatcher(QObject *parent = nullptr);
    ~ConnectionWatcher() override;

    void setSettings(const Settings &settings) { m_settings = settings; }
    const Settings &settings() const { return m_settings; }

    // Starts watching the proxy at 127.0.0.1:`proxyPort`, probing `probeUrl`, and the core's
    // controller at 127.0.0.1:`controllerPort` (0: none). Starts over when already watching.
    void start(quint16 proxyPort, const QUrl &probeUrl, int controllerPort, const QString &controllerSecret);
    // Stops every timer and request; nothing is emitted afterwards until the next start.
    void stop();
    bool isWatching() const { return m_watching; }
    bool isChecking() const { return m_probesRun > 0; }

    // A line of the core's output; connection errors count toward a burst.
    void coreLine(const QString &line);
    // Whether `line` is the core's report of a connection it could not open or carry.
    static bool isConnectionError(const QString &line);

public slots:
    // Checks the connection at once (unless a check is already running); `reason` goes to
    // the log and to lost().
    void checkNow(const QString &reason);

signals:
    // The connection carries no traffic: two probes of a check failed, or the controller
    // did not answer twice in a row. Watching stops; start() resumes it.
    void lost(const QString &reason);
    // A check ended with traffic flowing.
    void healthy(const QString &reason);
    // watch_check_started, watch_check_passed, watch_check_failed, watch_controller_failed.
    void eventOccurred(QString name, QJsonObject fields);

private:
    void probeNext();
    void onProbePassed();
    void onProbeFailed(const QString &error);
    void pingController();
    void onControllerFinished(QNetworkReply *reply);
    void declareLost(const QString &reason, QJsonObject fields);

    Settings m_settings;
    bool m_watching = false;
    quint16 m_proxyPort = 0;
    QUrl m_probeUrl;
    int m_controllerPort = 0;
    QString m_controllerSecret;

    ConnectionProbe *m_probe = nullptr;
    QTimer *m_intervalTimer = nullptr;
    QTimer *m_controllerTimer = nullptr;
    QNetworkAccessManager *m_manager = nullptr;
    QPointer<QNetworkReply> m_controllerReply;
    int m_controllerFailures = 0;

    QString m_checkReason;
    QElapsedTimer m_checkClock;
    int m_probesRun = 0;
    int m_probesFailed = 0;
    QList<qint64> m_errorTimes;
    QElapsedTimer m_clock;
};
