#pragma once

#include "proxy/proxyhelper.h"
#include "support/eventlogreader.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

class LocalTestNode;
class QSignalSpy;

// Helpers shared by the connection engine tests.

// Events left out when a test compares the engine's own sequence of events.
extern const QStringList kNoisyEvents;

// Runs the event loop until `engine` reaches `wanted` (true), or reaches one of `givingUp`
// or `timeoutMs` passes first (false).
bool waitForEngineState(ProxyHelper *engine, ProxyHelper::State wanted, int timeoutMs,
                        const QList<ProxyHelper::State> &givingUp);

// The states carried by a spy on ProxyHelper::stateChanged, in order.
QList<ProxyHelper::State> states(const QSignalSpy &spy);

// Copies `program` to `directory`/sing-box with a matching "version.json", as the
// installer lays out the core. Returns the new core path, empty on failure.
QString installCoreCopy(const QString &program, const QString &directory, const QString &version = QStringLiteral("test"));

// An engine on the real core at `localPort` that probes the responder of `node` and
// trusts its certificate authority.
ProxyHelper::Options localNodeOptions(LocalTestNode &node, int localPort, bool manageSystemProxy = false);

// The address the responder of `node` saw a request come from, fetched through the local
// HTTP proxy at `localPort` on a fresh connection; "no answer" when none came.
QString exitAddressThroughProxy(LocalTestNode &node, int localPort);

// The controller secret in the core configuration at `configPath`; empty when the file
// cannot be read. It exists only there, and only while the core starts.
QString controllerSecret(const QString &configPath);

// The fake core built with the tests.
QString fakeCoreProgram();
// Writes the fake core's cue file next to `corePath`.
bool writeFakeCoreCue(const QString &corePath, const QJsonObject &cue);
// Tells a fake core at `corePath` that runs with "exit_on_cue" to end now.
bool cueFakeCoreExit(const QString &corePath);

// The ids of the live child processes of `parent`.
QList<qint64> childProcesses(qint64 parent);
// True when `pid` no longer runs (gone, or a zombie nobody reaped yet).
bool processEnded(qint64 pid);
// The live watcher processes (the client's "--watch-system-proxy" mode) that wait for
// `owner`, wherever they were started from.
QList<qint64> watcherProcesses(qint64 owner);

// The files below `directory` whose content holds any of `secrets`.
QStringList filesContaining(const QString &directory, const QStringList &secrets);

// Engine entries ("engine-*") in the runtime folder.
QStringList engineDirectories();
