#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;
class QTimer;

// Tells when one run of another process (a pid with its start stamp) has ended, also
// when that process is no child of this one. A run that has already ended when watching
// begins is reported too, on the next turn of the event loop.
class ProcessExitNotifier : public QObject
{
    Q_OBJECT
public:
    ProcessExitNotifier(qint64 pid, const QString &startStamp, QObject *parent = nullptr);
    ~ProcessExitNotifier() override;

signals:
    // Emitted once, when the run no longer exists.
    void exited();

private:
    // Platform part: arranges for `onSignalled` to run when the process ends; false when
    // the system cannot tell, and the run is then checked at intervals instead.
    bool watchPlatform();
    void releasePlatform();

    void onSignalled();
    void check();

    qint64 m_pid;
    QString m_startStamp;
    bool m_exited = false;
    qintptr m_handle = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_recheckTimer = nullptr;
};
