#pragma once

#include "diagnostics/diagnosticinput.h"
#include "proxy/proxyhelper.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

// One scripted connection diagnostic: connects its own engine to the input's node,
// fetches the test URL through the new local listener as an HTTP and as a SOCKS5 proxy,
// checks that the node's credentials left the disk and that the system proxy is as it
// was, disconnects and writes the report.
class DiagnosticRun : public QObject
{
    Q_OBJECT
public:
    explicit DiagnosticRun(const DiagnosticInput &input, QObject *parent = nullptr);
    ~DiagnosticRun() override;

    // The time the whole run may take before it is stopped; 90 seconds unless a test
    // shortens it. Set before exec(), it counts from the start of the run; set while the
    // run goes on, it counts from now.
    void setDeadlineMs(int milliseconds);

    // Runs to the end and returns the exit code: 0 when every check passed and the
    // report was saved, 1 otherwise. Call once.
    int exec();

    // The process was asked to end: the run stops as failed, but in order, so the engine
    // stops, the system proxy is put back and the report says why before exec() returns.
    void stopOnTermination();

private:
    void onStateChanged(ProxyHelper::State state);
    void onEngineError(const QString &message);
    void onDeadline();
    void requestStop();
    void startTransfers();
    void startTransfer(const QString &protocol, QNetworkAccessManager *manager);
    void onTransferFinished(QNetworkReply *reply, const QString &protocol, qint64 elapsedMs);
    void finish();

    ProxyHelper::Options engineOptions() const;
    bool systemProxyApplied() const;
    bool allTransfersSucceeded() const;

    DiagnosticInput m_input;
    std::unique_ptr<ProxyHelper> m_engine;
    QNetworkAccessManager *m_httpManager = nullptr;
    QNetworkAccessManager *m_socksManager = nullptr;
    QTimer m_deadline;
    int m_deadlineMs = 90000;
    QEventLoop m_loop;

    QJsonObject m_report;
    QJsonArray m_stateTransitions;
    QJsonArray m_transfers;
    bool m_stopping = false;
    bool m_terminated = false;
    bool m_finished = false;
    bool m_transfersStarted = false;
    QString m_configPath;
    QJsonObject m_startSnapshot;
    bool m_startSnapshotRead = false;
};
