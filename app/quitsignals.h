#pragma once

class QCoreApplication;

// Turns the desktop session's termination signals (SIGTERM, SIGINT, SIGHUP) into an
// orderly quit of the event loop, so that logging out or stopping the client still
// runs the quit handlers that restore the user's proxy settings.
bool quitOnTerminationSignals(QCoreApplication *application);
