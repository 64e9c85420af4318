#include "stopsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

bool quitOnStopRequests(QCoreApplication *application)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        if (::sigaction(signal, &action, nullptr) != 0)
            return false;
    }
    auto *signalNotifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, application);
    QObject::connect(signalNotifier, &QSocketNotifier::activated, application, [application] {
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[0], &byte, 1);
        application->quit();
    });

    // Only a pipe, a socket or a terminal can end on purpose; /dev/null ends at once.
    struct stat inputStatus = {};
    if (::fstat(STDIN_FILENO, &inputStatus) != 0
        || !(S_ISFIFO(inputStatus.st_mode) || S_ISSOCK(inputStatus.st_mode) || ::isatty(STDIN_FILENO)))
        return true;
    auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, application);
    QObject::connect(input, &QSocketNotifier::activated, application, [application, input] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input->setEnabled(false);
            application->quit();
        }
    });
    return true;
}
