#pragma once

#include "proxy/node.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

// What the connection diagnostic runs against, read from its command line.
struct DiagnosticInput
{
    Node node;                 // private: holds the node password
    QString reportPath;
    int port = 0;
    QUrl testUrl;
    bool manageSystemProxy = false;
};

// The public trace endpoint the transfers fetch unless --test-url names another one.
QUrl defaultDiagnosticTestUrl();

// The URLs the diagnostic's engine probes: the test URL, then the public connectivity
// check at "/generate_204" unless the test URL is on that same host.
QList<QUrl> diagnosticProbeUrls(const QUrl &testUrl);

// Parses `arguments` (program name first) and checks the input. Returns 0 with `input`
// filled, or 2 when the input is rejected, with the reason in `message`; an unknown
// option or a missing option value is rejected input too.
int readDiagnosticInput(const QStringList &arguments, DiagnosticInput *input, QString *message);
