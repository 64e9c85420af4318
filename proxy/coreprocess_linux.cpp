#include "proxy/coreprocess.h"

#include <QCoreApplication>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

// The child gets PR_SET_PDEATHSIG(SIGKILL) before exec. The signal fires when the thread
// that forked the child ends, which for the GUI thread means the end of the client.

CoreProcess::~CoreProcess()
{
    closeBindingChannel();
}

QString CoreProcess::defaultProgramPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/core/sing-box");
}

bool CoreProcess::canBindToClient() const
{
    // A child forked from any other thread would be killed when that thread ends, or
    // outlive nothing it should: only the main thread lives as long as the client.
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

void CoreProcess::closeBindingChannel()
{
    if (m_bindingReadEnd >= 0)
        ::close(m_bindingReadEnd);
    if (m_bindingWriteEnd >= 0)
        ::close(m_bindingWriteEnd);
    m_bindingReadEnd = -1;
    m_bindingWriteEnd = -1;
}

void CoreProcess::prepareStart(bool bindToClient)
{
    closeBindingChannel();
    m_bindToClient = bindToClient;
    m_clientPid = QCoreApplication::applicationPid();
    if (!bindToClient)
        return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without the pipe the child cannot report a failure; confirmBinding() refuses.
        m_bindingReadEnd = -2;
        return;
    }
    m_bindingReadEnd = ends[0];
    m_bindingWriteEnd = ends[1];
}

void CoreProcess::finishStart()
{
    // The child holds its own copy of the write end until exec closes it.
    if (m_bindingWriteEnd >= 0)
        ::close(m_bindingWriteEnd);
    m_bindingWriteEnd = -1;
}

bool CoreProcess::confirmBinding()
{
    if (!m_bindToClient)
        return true;
    if (m_bindingReadEnd < 0)
        return false;
    char report = 0;
    ssize_t read = -1;
    do {
        read = ::read(m_bindingReadEnd, &report, 1);
    } while (read < 0 && errno == EINTR);
    ::close(m_bindingReadEnd);
    m_bindingReadEnd = -1;
    // Only a byte from the child means failure; end of file (exec closed the pipe) or
    // nothing to read yet means the child got as far as exec.
    return read != 1;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
void CoreProcess::setupChildProcess()
{
    if (!m_bindToClient)
        return;
    if (m_bindingWriteEnd < 0)
        ::_exit(127);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        const char report = 'p';
        [[maybe_unused]] const ssize_t written = ::write(m_bindingWriteEnd, &report, 1);
        ::_exit(127);
    }
    // The client may have died before the death signal was armed.
    if (static_cast<qint64>(::getppid()) != m_clientPid)
        ::_exit(127);
}
