#pragma once

#include "log/eventlog.h"
#include "service/demoserviceprocess.h"
#include "service/httputils.h"
#include "service/serviceanswer.h"
#include "service/session.h"
#include "support/testenvironment.h"
#include "ui/support/openedurlrecorder.h"

#include <QTemporaryDir>

// Set-up shared by the tests that drive whole windows: a private home, the desktop's URL
// handlers replaced by a recorder, and a signed-in session at the demo service.

// User directories and the event log under `home`, so that no test touches the real ones.
inline bool isolateWithEventLog(const QTemporaryDir &home)
{
    if (!home.isValid())
        return false;
    isolateUserDirectories(home.path());
    return initEventLog(home.filePath(QStringLiteral("logs")));
}

// Points the session at `service` and signs in with its demo account; the caller checks
// the answer and applies it.
inline Answer signInAtDemoService(const DemoServiceProcess &service)
{
    setApiBaseUrl(service.apiBaseUrl());
    HttpUtils client;
    client.postRelative(QStringLiteral("app/login"), {{QStringLiteral("email"), QStringLiteral("demo@example.com")},
                                                      {QStringLiteral("password"), QStringLiteral("demo1234")}});
    return waitForAnswer(client);
}
