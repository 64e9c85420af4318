#pragma once

#include "log/eventlog.h"
#include "proxy/proxysettingsfixture.h"
#include "support/testenvironment.h"

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

// Gives a flow through the real windows and the real core a private home: the user
// directories, the desktop's proxy store (GSettings there) and the event log all live under
// `home`, so nothing of the real user's is read or changed. `environment` is what the proxy
// store's own tools need to read it; `logDirectory` is where the event log goes. Fails the
// calling test function on a fault; the caller checks QTest::currentTestFailed().
inline void isolateFlowHome(const QTemporaryDir &home, QProcessEnvironment *environment, QString *logDirectory)
{
    QVERIFY(home.isValid());
    isolateUserDirectories(home.path());
    QVERIFY(isolateProxySettings(home.path()));
    *environment = proxySettingsEnvironment(home.path());
    *logDirectory = home.filePath(QStringLiteral("logs"));
    QVERIFY(initEventLog(*logDirectory));
}
