#pragma once

#include <functional>

class DiagnosticRun;
class QCoreApplication;

// The window-less connection diagnostic of "--diagnose-connection". Runs after the event
// log is open; returns the process exit code: 0 every check passed and the report was
// saved, 1 the run failed, 2 the input was rejected (nothing ran, no report).
// `prepareRun` sees the run once it exists and before it starts, for the caller to tie
// it to the process (such as its termination signals).
int runDiagnostic(QCoreApplication &application, const std::function<void(DiagnosticRun &)> &prepareRun = {});
