#pragma once

#include <QString>

class TestCertificates;

// The build's program folder, $BRALLENVOX_BIN_DIR, as an absolute path: a relative one
// would break as soon as a child process runs in another working directory.
QString binDirectory();

// The source tree, $BRALLENVOX_SOURCE_DIR, as an absolute path.
QString sourceDirectory();

// The client the build made: $BRALLENVOX_BIN_DIR/brallenvox.
QString clientProgramPath();

// The proxy core the build installed: $BRALLENVOX_BIN_DIR/core/sing-box.
QString coreBinaryPath();

// Empty when the build installed the real core; otherwise where it was looked for and how
// to put it there, so that a test on a half-made build says why it cannot run.
QString realCoreMissing();

// Fails the calling test function when the real core is missing (the caller includes QtTest).
#define VERIFY_REAL_CORE() QVERIFY2(realCoreMissing().isEmpty(), qPrintable(realCoreMissing()))

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
// Whoever uses it should retry with another one when binding fails.
quint16 freeLocalPort();

// Points this process (and every child it starts afterwards) at private user directories
// under `root`: XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR, and
// GSETTINGS_BACKEND=keyfile, so nothing touches the real user's data or settings.
void isolateUserDirectories(const QString &root);

// Makes the test CA the only trusted root of every child process started afterwards
// (SSL_CERT_FILE = the CA, SSL_CERT_DIR = an empty directory, as Go and OpenSSL read
// them) and adds it to this process's Qt TLS configuration.
void useOnlyTestRoots(const TestCertificates &certificates);
