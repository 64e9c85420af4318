/*
 * Reads and checks the diagnostic's command line, printing the reason and returning 2 when the
 * input is rejected; otherwise it builds the run, lets the caller prepare it and returns its exit
 * code.
 */
#include "diagnostics/diagnostic.h"

#include "diagnostics/diagnosticinput.h"
#include "diagnostics/diagnosticrun.h"

#include <QCoreApplication>

#include <cstdio>

int runDiagnostic(QCoreApplication &application, const std::function<void(DiagnosticRun &)> &prepareRun)
{
    DiagnosticInput input;
    QString message;
    const int inputCode = readDiagnosticInput(application.arguments(), &input, &message);
    if (inputCode != 0) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return inputCode;
    }
    DiagnosticRun run(input);
    if (prepareRun)
        prepareRun(run);
    return run.exec();
}
