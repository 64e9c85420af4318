#pragma once

class QCoreApplication;

// Quits the application's event loop on SIGTERM, SIGINT or SIGHUP, and when standard
// input, if it is a pipe, a socket or a terminal, reaches its end (the process that
// started us closed the pipe or went away).
bool quitOnStopRequests(QCoreApplication *application);
