#pragma once

#include <QStringList>

// Adds the CA certificates named by SSL_CERT_FILE (a PEM file) and SSL_CERT_DIR (a
// ":"-separated list of directories of PEM files) to Qt's default TLS configuration,
// next to the system roots. The proxy core, a Go program, honours the same two variables,
// so the client's own requests and the core it starts trust the same roots: a local test
// CA for end-to-end runs, or a company CA. Returns the number of certificates added.
int addTrustedRootsFromEnvironment();

// The directories whose certificates Qt already trusts by itself (canonical paths).
// Locations inside them are skipped: reading them would add nothing but start-up time.
QStringList systemCertificateDirectories();
