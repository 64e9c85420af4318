#pragma once

#include <QProcess>

// A QProcess that the kernel kills when the test process dies, so a crashed or killed
// test run leaves no server behind. Start it from the main thread: the death signal
// follows the thread that forked it.
class ChildProcess : public QProcess
{
    Q_OBJECT
public:
    explicit ChildProcess(QObject *parent = nullptr);
    ~ChildProcess() override;

    // SIGTERM, then SIGKILL when it has not ended after `graceMs`; waits for the end.
    void stop(int graceMs = 3000);

protected:
    void setupChildProcess() override;

private:
    qint64 m_parentPid;
};
