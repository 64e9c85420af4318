/*
 * Linux side of ChildProcess: the forked child arms a parent-death SIGKILL before exec, and stop()
 * escalates from SIGTERM to SIGKILL.
 */
#include "support/childprocess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

ChildProcess::ChildProcess(QObject *parent)
    : QProcess(parent)
    , m_parentPid(::getpid())
{
}

ChildProcess::~ChildProcess()
{
    stop(1000);
}

void ChildProcess::stop(int graceMs)
{
    if (state() == QProcess::NotRunning)
        return;
    terminate();
    if (!waitForFinished(graceMs)) {
        kill();
        waitForFinished(5000);
    }
}

void ChildProcess::setupChildProcess()
{
    // Runs in the forked child before exec: async-signal-safe calls only.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, the signal would never come, so the orphaned child
    // exits instead.
    if (::getppid() != m_parentPid)
        ::_exit(127);
}
