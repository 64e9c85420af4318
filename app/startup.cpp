#include "app/startup.h"

#include "app/controlclient.h"
#include "app/quitsignals.h"
#include "app/singleapplication.h"
#include "app/startupmode.h"
#include "app/trustedroots.h"
#include "app/windowsystem.h"
#include "diagnostics/diagnostic.h"
#include "diagnostics/diagnosticrun.h"
#include "log/applicationidentity.h"
#include "log/eventlog.h"
#include "proxy/enginedirectory.h"
#include "proxy/proxyrecovery.h"
#include "proxy/proxywatcher.h"
#include "service/controlconnection.h"
#include "ui/currentwindow.h"
#include "ui/fontsubstitutions.h"
#include "ui/mainpanel.h"
#include "ui/remotecontrol.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkProxyFactory>
#include <QStandardPaths>
#include <QStyleFactory>

namespace {

// What every mode does once its application object exists; false when the event log
// cannot be opened.
bool prepareApplication()
{
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kApplicationVersion));
    addTrustedRootsFromEnvironment();
    return initEventLog();
}

// True when a client may have left something for the restore to undo: a recovery file (in
// any form, even one that cannot be read) or an engine directory. The restore runs at
// every user's login, and for a user who never ran the client, or whose client put
// everything back, it must not even create the event log.
bool somethingToRestore()
{
    const QFileInfo recoveryFile(ProxyRecovery().path());
    if (recoveryFile.exists() || recoveryFile.isSymLink())
        return true;
    const QDir runtime(EngineDirectory::runtimeFolder());
    return runtime.exists()
        && !runtime.entryList({QStringLiteral("engine-*")},
                              QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)
                .isEmpty();
}

// A data location that exists but is no folder: the client could keep no log, no recovery
// file and no engine directory there, which the restore reports as a missing event log.
bool dataLocationBlocked()
{
    for (const QString &path : {QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation), dataDirectory()}) {
        const QFileInfo location(path);
        if (location.exists() && !location.isDir())
            return true;
    }
    return false;
}

int runRestoreMode(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (!somethingToRestore() && !dataLocationBlocked())
        return 0;
    if (!prepareApplication())
        return 2;
    QString message;
    const bool success = ProxyRecovery().recoverStale(&message);
    // A client killed while starting leaves its core configuration with the node
    // password and the controller secret behind.
    EngineDirectory::cleanupStale();
    logEvent(QStringLiteral("installer_proxy_recovery"),
             {{QStringLiteral("success"), success}, {QStringLiteral("message"), message}});
    return success ? 0 : 1;
}

// Started by a connected client as its own child, in a session of its own: puts the
// system proxy back as soon as that client ends without having released it.
int runWatchMode(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    WatchedOwner owner;
    if (!parseWatchedOwner(argc, argv, &owner) || !prepareApplication())
        return 2;
    ProxyWatcher watcher(owner.pid, owner.start);
    QObject::connect(&watcher, &ProxyWatcher::finished, &application, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    // The client ends the watch on release; the watcher then leaves everything as it is.
    onTerminationSignals(&watcher, [&watcher] { watcher.stop(); });
    watcher.start();
    return QCoreApplication::exec();
}

int runDiagnoseMode(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (!prepareApplication())
        return 2;
    // Ended from outside, the run still stops its engine and puts the system proxy back.
    return runDiagnostic(application, [](DiagnosticRun &run) {
        onTerminationSignals(&run, [&run] { run.stopOnTermination(); });
    });
}

int runWindowedMode(int argc, char **argv)
{
    prepareWindowSystem();
    SingleApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (application.isRunning())
        return 0;
    // Before the event log opens: whoever sees the log started (a session manager, the
    // tests) may ask the client to end at once, and that must take the orderly quit path.
    quitOnTerminationSignals(&application);
    if (!application.guardProblem().isEmpty()) {
        // Running anyway would let every later start run beside this one, each changing
        // the same system proxy. Said on stderr and, if it opens, in the event log.
        const QString problem = application.guardProblem();
        qCritical("Not starting: no private place to tell whether the client already runs: %s",
                  qPrintable(problem));
        if (prepareApplication())
            logEvent(QStringLiteral("single_instance_refused"), {{QStringLiteral("reason"), problem}});
        return 1;
    }
    installFontSubstitutions();

    if (!prepareApplication())
        return 2;
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &application,
                     [] { logEvent(QStringLiteral("application_exit"), QJsonObject()); });
    CurrentWindow::instance()->reset();
    qSetMessagePattern(QStringLiteral("\n%{time [yyyy-MM-dd hh:mm:ss]} %{message}"));
    QNetworkProxyFactory::setUseSystemConfiguration(false);

    MainPanel panel;
    application.mainWindow = &panel;
    QObject::connect(CurrentWindow::instance(), &CurrentWindow::currentWindowChanged, &application,
                     [&application](QWidget *window) { application.mainWindow = window; });
    RemoteControl remoteControl(&panel);
    QObject::connect(&application, &SingleApplication::commandReceived, &remoteControl, &RemoteControl::handle);
    panel.startSession();
    return QApplication::exec();
}

} // namespace

int runClient(int argc, char **argv)
{
    switch (selectStartupMode(argc, argv)) {
    case StartupMode::RestoreSystemProxy:
        return runRestoreMode(argc, argv);
    case StartupMode::DiagnoseConnection:
        return runDiagnoseMode(argc, argv);
    case StartupMode::WatchSystemProxy:
        return runWatchMode(argc, argv);
    case StartupMode::Control:
        return runControlCommand(argc, argv);
    case StartupMode::Windowed:
        break;
    }
    return runWindowedMode(argc, argv);
}
