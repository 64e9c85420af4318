#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// The proxy core's child process. A run started with `bindToClient` is tied to this
// client's lifetime: the system kills it when the client ends, also when the client is
// killed abruptly.
class CoreProcess : public QProcess
{
    Q_OBJECT
public:
    explicit CoreProcess(QObject *parent = nullptr);
    ~CoreProcess() override;

    // The core executable installed next to the client.
    static QString defaultProgramPath();

    // Whether a start from the calling thread can be tied to the client's lifetime.
    bool canBindToClient() const;

    // Starts `program` in its own directory with the merged output channel.
    void startCore(const QString &program, const QStringList &arguments, bool bindToClient);

    // After started(): false when the child reported that it could not be tied to the
    // client. Always true for a start without binding.
    bool confirmBinding();

protected:
    void setupChildProcess() override;

private:
    // Platform part of a start: set up the binding before the fork, and release what
    // the parent no longer needs after it.
    void prepareStart(bool bindToClient);
    void finishStart();
    void closeBindingChannel();

    bool m_bindToClient = false;
    qint64 m_clientPid = 0;
    // Pipe through which the child reports a failed binding before it gives up.
    int m_bindingReadEnd = -1;
    int m_bindingWriteEnd = -1;
};
