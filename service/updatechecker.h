#pragma once

#include "service/updateevaluation.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class QNetworkReply;

struct UpdateCheckerConfig
{
    // Entry document URLs, tried in order.
    QStringList urls;
    // Deadline of each request in milliseconds.
    int timeoutMs = 10000;
};

// Fetches the entry document from up to three website addresses, one after the other,
// and reports what the first usable one says about the client version through exactly
// one completed() per start(). Update checks always go direct, never through a proxy
// (the client's own one may be the thing that is broken), and every request carries a
// fresh query item so that no cache can answer for the service.
class UpdateChecker : public QObject
{
    Q_OBJECT

public:
    // The largest answer that is read; one byte more ends the request.
    static constexpr qint64 kMaxBodyBytes = 1048576;
    static constexpr int kMaxSources = 3;

    UpdateChecker(const UpdateCheckerConfig &config, QObject *parent = nullptr);
    // A check in flight ends silently: no completed().
    ~UpdateChecker() override;

    // Ignored while a check runs.
    void start(const QString &currentVersion);

    bool isRunning() const { return m_running; }
    QStringList sourceUrls() const { return m_sourceUrls; }
    int timeoutMs() const { return m_timeoutMs; }

signals:
    void completed(UpdateResult result);

private:
    void fetchNextSource();
    void fetchNextSourceLater();
    void limitBodySize(QNetworkReply *reply);
    void abortForDeadline();
    void sourceFinished(QNetworkReply *reply);
    void complete(const UpdateResult &result);

    QStringList m_sourceUrls;
    int m_timeoutMs = 1;
    QNetworkAccessManager m_network;
    QPointer<QNetworkReply> m_reply;
    QTimer m_deadline;
    QString m_currentVersion;
    QString m_lastError;
    int m_sourceIndex = 0;
    bool m_running = false;
};

// What an update source answered, as an entry document: either plain JSON carrying
// "windows_client_ver", or the scrambled document (bare, or as the "message" of a JSON
// wrapper). Anything unusable, and any body above UpdateChecker::kMaxBodyBytes, gives
// an empty object.
QJsonObject decodeUpdateDocument(const QByteArray &body);
