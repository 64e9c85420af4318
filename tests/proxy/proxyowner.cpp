// Test helper: takes over the system proxy the way a connected client does, reports
// "applied" on stdout and then waits to be killed, leaving its recovery file behind.
// Usage: proxyowner PORT. Exits 1 with "failed: <error>" when the apply fails.

#include "log/applicationidentity.h"
#include "log/eventlog.h"
#include "proxy/proxyrecovery.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    // Never outlive the test that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    bool valid = false;
    const int port = argc == 2 ? QString::fromLocal8Bit(argv[1]).toInt(&valid) : 0;
    if (!valid || !initEventLog())
        return 2;

    ProxyRecovery recovery;
    QString error;
    if (!recovery.applySystemProxy(port, &error)) {
        std::printf("failed: %s\n", error.toUtf8().constData());
        return 1;
    }
    std::printf("applied\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
