/*
 * Quits the event loop on termination signals, through the shared helper, and on end of file on
 * standard input when that input can end on purpose, which a notifier owned by the application
 * watches.
 */
#include "stopsignals.h"

#include "app/quitsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <sys/stat.h>
#include <unistd.h>

bool quitOnStopRequests(QCoreApplication *application)
{
    if (!quitOnTerminationSignals(application))
        return false;

    // Only a pipe, a socket or a terminal can end on purpose; /dev/null ends at once.
    struct stat inputStatus = {};
    if (::fstat(STDIN_FILENO, &inputStatus) != 0
        || !(S_ISFIFO(inputStatus.st_mode) || S_ISSOCK(inputStatus.st_mode) || ::isatty(STDIN_FILENO)))
        return true;
    auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, application);
    QObject::connect(input, &QSocketNotifier::activated, application, [application, input] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Zero bytes means end of file and below zero an error; disabling the notifier stops it
        // firing again and again on the finished input.
        if (got <= 0) {
            input->setEnabled(false);
            application->quit();
        }
    });
    return true;
}
