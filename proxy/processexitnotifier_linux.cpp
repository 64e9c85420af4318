#include "proxy/processexitnotifier.h"

#include <QSocketNotifier>

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

bool ProcessExitNotifier::watchPlatform()
{
    // A pid descriptor becomes readable when the process ends, whoever its parent is;
    // it is opened close-on-exec.
    const long descriptor = ::syscall(SYS_pidfd_open, pid_t(m_pid), 0);
    if (descriptor < 0)
        // Gone already (ESRCH) is found by the first check; a kernel or sandbox without
        // pid descriptors leaves the interval check.
        return errno == ESRCH;
    m_handle = descriptor;
    m_notifier = new QSocketNotifier(int(descriptor), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ProcessExitNotifier::onSignalled);
    return true;
}

void ProcessExitNotifier::releasePlatform()
{
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_handle >= 0) {
        ::close(int(m_handle));
        m_handle = -1;
    }
}
