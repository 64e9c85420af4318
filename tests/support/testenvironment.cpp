/*
 * Locates the build's programs through two environment variables and prepares the process
 * environment for tests. It finds a free loopback port by binding port 0, points the XDG
 * directories at a private root, and narrows TLS trust to the test CA. Values set with qputenv
 * reach this process and every child started after the call. So isolateUserDirectories and
 * useOnlyTestRoots must run before the programs under test are launched.
 */
#include "support/testenvironment.h"

#include "support/testcertificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>

namespace {

// Returns an empty string when the variable is unset or empty. Otherwise a relative value is
// resolved against the current working directory and cleaned, so "." and ".." segments disappear.
QString absoluteDirectoryFromEnvironment(const char *name)
{
    const QString directory = qEnvironmentVariable(name);
    if (directory.isEmpty())
        return QString();
    return QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
}

} // namespace

QString binDirectory()
{
    return absoluteDirectoryFromEnvironment("BRALLENVOX_BIN_DIR");
}

QString sourceDirectory()
{
    return absoluteDirectoryFromEnvironment("BRALLENVOX_SOURCE_DIR");
}

QString clientProgramPath()
{
    return binDirectory() + QStringLiteral("/brallenvox");
}

QString coreBinaryPath()
{
    return binDirectory() + QStringLiteral("/core/sing-box");
}

QString realCoreMissing()
{
    if (QFileInfo(coreBinaryPath()).isExecutable())
        return QString();
    return QStringLiteral("the real core is missing at %1: build with scripts/build.sh").arg(coreBinaryPath());
}

quint16 freeLocalPort()
{
    QTcpServer server;
    // Port 0 lets the system pick a port. The server is destroyed on return, which releases the
    // port again; 0 is returned when listening fails.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

namespace {

void setDirectoryVariable(const char *name, const QString &path, QFile::Permissions permissions)
{
    QDir().mkpath(path);
    QFile::setPermissions(path, permissions);
    qputenv(name, QFile::encodeName(path));
}

} // namespace

void isolateUserDirectories(const QString &root)
{
    // The runtime directory gets owner-only rights, while data, config and cache also get read and
    // search rights for group and others.
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const QFile::Permissions usual = ownerOnly | QFile::ReadGroup | QFile::ExeGroup
            | QFile::ReadOther | QFile::ExeOther;
    setDirectoryVariable("XDG_DATA_HOME", root + QStringLiteral("/data"), usual);
    setDirectoryVariable("XDG_CONFIG_HOME", root + QStringLiteral("/config"), usual);
    setDirectoryVariable("XDG_CACHE_HOME", root + QStringLiteral("/cache"), usual);
    setDirectoryVariable("XDG_RUNTIME_DIR", root + QStringLiteral("/runtime"), ownerOnly);
    // The keyfile backend makes GSettings use plain files instead of the desktop's settings store.
    qputenv("GSETTINGS_BACKEND", "keyfile");
}

void useOnlyTestRoots(const TestCertificates &certificates)
{
    // An empty SSL_CERT_DIR keeps the system's root directory out of the search, so the CA file is
    // the only root found.
    const QString emptyDirectory = certificates.directory() + QStringLiteral("/no-roots");
    QDir().mkpath(emptyDirectory);
    qputenv("SSL_CERT_FILE", QFile::encodeName(certificates.caCertificatePath()));
    qputenv("SSL_CERT_DIR", QFile::encodeName(emptyDirectory));
    TestCertificates::trustInQt(certificates.caCertificatePath());
}
