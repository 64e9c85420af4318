#pragma once

#include <functional>

class QCoreApplication;
class QObject;

// Turns the desktop session's termination signals (SIGTERM, SIGINT, SIGHUP) into an
// orderly quit of the event loop, so that logging out or stopping the client still
// runs the quit handlers that restore the user's proxy settings.
bool quitOnTerminationSignals(QCoreApplication *application);

// Calls `handler` from the event loop of `context`'s thread each time one of those
// signals arrives, for as long as `context` lives; for work that has to end in order
// before the process may exit. Returns false when the signals could not be caught.
bool onTerminationSignals(QObject *context, std::function<void()> handler);
