#pragma once

class QCoreApplication;

// The window-less connection diagnostic of "--diagnose-connection". Runs after the event
// log is open; returns the process exit code: 0 every check passed and the report was
// saved, 1 the run failed, 2 the input was rejected (nothing ran, no report).
int runDiagnostic(QCoreApplication &application);
