#include <gio/gio.h>

#include "proxy/proxyrecovery.h"
#include "proxy/proxysettingsfixture.h"
#include "proxy/systemproxy.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The desktop whose settings store the functions under test use.
enum class Store { Gnome, Kde };

// One key as the user set it: for GNOME `group` is the child schema ("" the root one),
// for KDE the kioslaverc group ("" the proxy settings).
struct KeySetting
{
    const char *group;
    const char *key;
    const char *value;
};
using UserState = QVector<KeySetting>;

void useStore(Store store)
{
    useKdeProxySettings(store == Store::Kde);
}

const char *storeName(Store store)
{
    return store == Store::Kde ? "kde" : "gnome";
}

QJsonObject snapshot(int flags, const QString &server, const QString &bypass, const QString &pac)
{
    return {{"flags", flags}, {"server", server}, {"bypass", bypass}, {"pac", pac}};
}

QJsonObject appliedSnapshot(int port)
{
    return snapshot(3, QStringLiteral("127.0.0.1:%1").arg(port), "<local>", "");
}

QStringList proxiesFor(const char *uri)
{
    GError *error = nullptr;
    gchar **proxies = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), uri, nullptr, &error);
    QStringList list;
    if (!proxies) {
        list.append(QString::fromUtf8(error->message));
        g_error_free(error);
        return list;
    }
    for (gchar **proxy = proxies; *proxy; ++proxy)
        list.append(QString::fromUtf8(*proxy));
    g_strfreev(proxies);
    return list;
}

bool applyUserState(Store store, const QString &home, const UserState &state)
{
    for (const KeySetting &setting : state) {
        const bool set = store == Store::Kde ? setKioslaveKey(home, setting.group, setting.key, setting.value)
                                             : setProxyKey(setting.group, setting.key, setting.value);
        if (!set)
            return false;
    }
    return true;
}

// Everything of the store a program of the user could see: every value, and which keys
// the store holds rather than defaults.
QStringList storeContents(Store store, const QString &home)
{
    if (store == Store::Kde)
        return listKioslaveSettings(home);
    QStringList contents = listProxySettings(proxySettingsEnvironment(home));
    for (const QString &key : storedProxyKeys(home))
        contents.append(QStringLiteral("stored ") + key);
    return contents;
}

// Entries that hold the client's proxy at `port` while it is applied.
QStringList appliedEntries(Store store, int port)
{
    const QString address = QString::number(port);
    if (store == Store::Kde)
        return {"[Proxy Settings] ProxyType=1", "[Proxy Settings] httpProxy=http://127.0.0.1 " + address,
                "[Proxy Settings] httpsProxy=http://127.0.0.1 " + address, "[Proxy Settings] NoProxyFor=<local>"};
    return {"org.gnome.system.proxy mode 'manual'",
            "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']",
            "org.gnome.system.proxy autoconfig-url ''",
            "org.gnome.system.proxy.http host '127.0.0.1'",
            "org.gnome.system.proxy.http port " + address,
            "org.gnome.system.proxy.https host '127.0.0.1'",
            "org.gnome.system.proxy.https port " + address,
            "org.gnome.system.proxy.ftp host ''",
            "org.gnome.system.proxy.socks host ''"};
}

QTestData &addStoreRow(Store store, const char *name)
{
    return QTest::addRow("%s: %s", storeName(store), name) << store;
}

} // namespace

Q_DECLARE_METATYPE(Store)
Q_DECLARE_METATYPE(UserState)

// Collects the argument of every signal it is connected to.
class SignalRecorder : public QObject
{
    Q_OBJECT

public slots:
    void record(const QString &argument) { arguments.append(argument); }

public:
    QStringList arguments;
};

class SystemProxyTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void userStatesRoundTrip_data();
    void userStatesRoundTrip();
    void writtenSnapshotReadsBack_data();
    void writtenSnapshotReadsBack();
    void unmappableServerListChangesNothing_data();
    void unmappableServerListChangesNothing();
    void settingsThatCannotBePutBackAreLeftAlone_data();
    void settingsThatCannotBePutBackAreLeftAlone();
    void proxyResolverFollowsTheSettings();
    void kdeKeepsOtherEntriesThroughApplyAndRelease();
    void kdeProgramsAreToldOfAChange();
    void kdeLockedSettingsChangeNothing();

private:
    QTemporaryDir m_home;
};

void SystemProxyTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY2(isolateProxySettings(m_home.path()), "GLib read its directories before the test could isolate them");
}

void SystemProxyTest::init()
{
    useStore(Store::Gnome);
    resetProxySettings();
    QFile::remove(kioslavercPath(m_home.path()));
}

void SystemProxyTest::userStatesRoundTrip_data()
{
    QTest::addColumn<Store>("store");
    QTest::addColumn<UserState>("state");
    QTest::addColumn<QJsonObject>("expected");

    const Store gnome = Store::Gnome;
    addStoreRow(gnome, "defaults") << UserState{} << snapshot(1, "", "<local>", "");
    addStoreRow(gnome, "http only") << UserState{{"", "mode", "'manual'"}, {"http", "host", "'proxy.example'"},
                                                 {"http", "port", "3128"}}
                                    << snapshot(3, "http=proxy.example:3128", "<local>", "");
    addStoreRow(gnome, "http and https") << UserState{{"", "mode", "'manual'"}, {"http", "host", "'proxy.example'"},
                                                      {"http", "port", "3128"}, {"https", "host", "'proxy.example'"},
                                                      {"https", "port", "3128"}}
                                         << snapshot(3, "proxy.example:3128", "<local>", "");
    addStoreRow(gnome, "all four protocols")
        << UserState{{"", "mode", "'manual'"}, {"http", "host", "'web.example'"}, {"https", "host", "'::1'"},
                     {"https", "port", "8443"}, {"ftp", "host", "'ftp.example'"}, {"ftp", "port", "2121"},
                     {"socks", "host", "'socks.example'"}, {"socks", "port", "1080"}}
        << snapshot(3, "http=web.example:8080;https=::1:8443;ftp=ftp.example:2121;socks=socks.example:1080",
                    "<local>", "");
    addStoreRow(gnome, "socks only") << UserState{{"", "mode", "'manual'"}, {"socks", "host", "'socks.example'"},
                                                  {"socks", "port", "1080"}}
                                     << snapshot(3, "socks=socks.example:1080", "<local>", "");
    addStoreRow(gnome, "none with leftover hosts")
        << UserState{{"http", "host", "'old.example'"}, {"https", "port", "443"}, {"http", "use-authentication", "true"},
                     {"http", "authentication-user", "'someone'"}, {"http", "authentication-password", "'hunter2'"}}
        << snapshot(1, "http=old.example:8080;https=:443", "<local>", "");
    addStoreRow(gnome, "auto with url") << UserState{{"", "mode", "'auto'"},
                                                     {"", "autoconfig-url", "'http://wpad.example/proxy.pac'"}}
                                        << snapshot(5, "", "<local>", "http://wpad.example/proxy.pac");
    addStoreRow(gnome, "auto without url") << UserState{{"", "mode", "'auto'"}} << snapshot(9, "", "<local>", "");
    addStoreRow(gnome, "none with unused url") << UserState{{"", "autoconfig-url", "'http://wpad.example/proxy.pac'"}}
                                               << snapshot(1, "", "<local>", "http://wpad.example/proxy.pac");
    addStoreRow(gnome, "custom ignore list")
        << UserState{{"", "mode", "'manual'"}, {"http", "host", "'proxy.example'"},
                     {"", "ignore-hosts", "['intranet.example', 'localhost', '127.0.0.0/8', '::1', '10.0.0.0/8']"}}
        << snapshot(3, "http=proxy.example:8080", "intranet.example;<local>;10.0.0.0/8", "");
    addStoreRow(gnome, "empty ignore list") << UserState{{"", "ignore-hosts", "@as []"}} << snapshot(1, "", "", "");
    // A proxy password may end in Base64 padding; a host may hold anything.
    addStoreRow(gnome, "same host with = for http and https")
        << UserState{{"", "mode", "'manual'"}, {"http", "host", "'u:p=w@proxy.example'"}, {"http", "port", "3128"},
                     {"https", "host", "'u:p=w@proxy.example'"}, {"https", "port", "3128"}}
        << snapshot(3, "u:p=w@proxy.example:3128", "<local>", "");
    addStoreRow(gnome, "semicolons inside hosts")
        << UserState{{"", "mode", "'manual'"}, {"http", "host", "'a;b.example'"}, {"ftp", "host", "'f;x'"},
                     {"ftp", "port", "21"}}
        << snapshot(3, "http=a;b.example:8080;ftp=f;x:21", "<local>", "");
    addStoreRow(gnome, "same host that reads like a list")
        << UserState{{"", "mode", "'manual'"}, {"http", "host", "'http=x.example'"}, {"http", "port", "1"},
                     {"https", "host", "'http=x.example'"}, {"https", "port", "1"}}
        << snapshot(3, "http=http=x.example:1;https=http=x.example:1", "<local>", "");

    // KDE's settings module writes every field of the mode it saves, empty ones included,
    // and keeps the fields of other modes.
    const Store kde = Store::Kde;
    addStoreRow(kde, "no kioslaverc") << UserState{} << snapshot(1, "", "", "");
    addStoreRow(kde, "same proxy for http and https")
        << UserState{{"", "ProxyType", "1"}, {"", "httpProxy", "http://proxy.example 3128"},
                     {"", "httpsProxy", "http://proxy.example 3128"}, {"", "ftpProxy", ""}, {"", "socksProxy", ""},
                     {"", "NoProxyFor", "localhost,127.0.0.1"}, {"", "ReversedException", "false"},
                     {"", "AuthMode", "0"}, {"Cache", "MaxCacheSize", "51200"}}
        << snapshot(3, "proxy.example:3128", "localhost;127.0.0.1", "");
    addStoreRow(kde, "all four protocols, other schemes and IPv6")
        << UserState{{"", "ProxyType", "1"}, {"", "httpProxy", "http://web.example 8080"},
                     {"", "httpsProxy", "https://[::1] 8443"}, {"", "ftpProxy", "http://ftp.example 2121"},
                     {"", "socksProxy", "socks://socks.example 1080"}}
        << snapshot(3, "http=web.example:8080;https=https://[::1]:8443;ftp=ftp.example:2121;socks=socks.example:1080",
                    "", "");
    addStoreRow(kde, "socks only") << UserState{{"", "ProxyType", "1"}, {"", "socksProxy", "socks://socks.example 1080"}}
                                   << snapshot(3, "socks=socks.example:1080", "", "");
    addStoreRow(kde, "none with leftover addresses and no address")
        << UserState{{"", "httpProxy", "http://old.example 8080"},
                     {"", "ftpProxy", "ftp://old.example 21"}, {"", "socksProxy", "old.example"}}
        << snapshot(1, "http=old.example:8080;ftp=ftp://old.example:21;socks=old.example", "", "");
    addStoreRow(kde, "script url") << UserState{{"", "ProxyType", "2"},
                                                {"", "Proxy Config Script", "http://wpad.example/proxy.pac"}}
                                   << snapshot(5, "", "", "http://wpad.example/proxy.pac");
    addStoreRow(kde, "discovered script with unused url")
        << UserState{{"", "ProxyType", "3"}, {"", "Proxy Config Script", "http://wpad.example/proxy.pac"}}
        << snapshot(9, "", "", "http://wpad.example/proxy.pac");
    addStoreRow(kde, "environment variables")
        << UserState{{"", "ProxyType", "4"}, {"", "httpProxy", "HTTP_PROXY"}, {"", "httpsProxy", "HTTPS_PROXY"},
                     {"", "ftpProxy", "FTP_PROXY"}, {"", "socksProxy", ""}, {"", "NoProxyFor", "NO_PROXY"}}
        << snapshot(3, "http=$HTTP_PROXY;https=$HTTPS_PROXY;ftp=$FTP_PROXY", "NO_PROXY", "");
    addStoreRow(kde, "list of the hosts that use the proxy")
        << UserState{{"", "ProxyType", "1"}, {"", "httpProxy", "http://proxy.example 3128"},
                     {"", "NoProxyFor", "intranet.example,10.0.0.0/8"}, {"", "ReversedException", "true"}}
        << snapshot(3, "http=proxy.example:3128", "<reversed>;intranet.example;10.0.0.0/8", "");
    addStoreRow(kde, "local token inside the list")
        << UserState{{"", "ProxyType", "1"}, {"", "httpProxy", "http://proxy.example 3128"},
                     {"", "NoProxyFor", "intranet.example,<local>, .corp.example"}}
        << snapshot(3, "http=proxy.example:3128", "intranet.example;<local>; .corp.example", "");
    addStoreRow(kde, "same address with = for http and https")
        << UserState{{"", "ProxyType", "1"}, {"", "httpProxy", "http://u:p=w@proxy.example 3128"},
                     {"", "httpsProxy", "http://u:p=w@proxy.example 3128"}}
        << snapshot(3, "u:p=w@proxy.example:3128", "", "");
    addStoreRow(kde, "semicolon inside an address")
        << UserState{{"", "ProxyType", "1"}, {"", "httpProxy", "http://u:p=w@proxy.example 3128"},
                     {"", "httpsProxy", "http://u:p=w@proxy.example 3128"}, {"", "ftpProxy", "http://f;x 21"}}
        << snapshot(3, "http=u:p=w@proxy.example:3128;https=u:p=w@proxy.example:3128;ftp=f;x:21", "", "");
    // KDE separates the list at commas and blanks: a semicolon is part of an entry.
    addStoreRow(kde, "semicolons in the no-proxy list")
        << UserState{{"", "ProxyType", "1"}, {"", "httpProxy", "http://proxy.example 3128"},
                     {"", "NoProxyFor", "a.example;b.example,c.example"}}
        << snapshot(3, "http=proxy.example:3128", "a.example,b.example;c.example", "");
    addStoreRow(kde, "environment variables without names")
        << UserState{{"", "ProxyType", "4"}, {"", "NoProxyFor", "NO_PROXY"}} << snapshot(3, "http=$", "NO_PROXY", "");
}

// Reading the user's state, applying the client's proxy and writing the first snapshot
// back leaves every value as it was, and stores no key the user did not set.
void SystemProxyTest::userStatesRoundTrip()
{
    QFETCH(Store, store);
    QFETCH(UserState, state);
    QFETCH(QJsonObject, expected);
    useStore(store);
    QVERIFY(applyUserState(store, m_home.path(), state));
    const QStringList before = storeContents(store, m_home.path());

    QJsonObject original;
    QString error;
    QVERIFY2(readSystemProxy(&original, &error), qPrintable(error));
    QCOMPARE(original, expected);
    QJsonObject restorable;
    QVERIFY2(readRestorableSystemProxy(systemProxyStore(), &restorable, &error), qPrintable(error));
    QCOMPARE(restorable, original);

    QVERIFY2(writeSystemProxy(appliedSnapshot(41234), &error), qPrintable(error));
    QJsonObject applied;
    QVERIFY(readSystemProxy(&applied));
    QCOMPARE(applied, appliedSnapshot(41234));
    const QStringList whileApplied = storeContents(store, m_home.path());
    for (const QString &entry : appliedEntries(store, 41234))
        QVERIFY2(whileApplied.contains(entry), qPrintable(entry));

    QVERIFY2(writeSystemProxy(original, &error), qPrintable(error));
    QCOMPARE(storeContents(store, m_home.path()), before);
}

void SystemProxyTest::writtenSnapshotReadsBack_data()
{
    QTest::addColumn<Store>("store");
    QTest::addColumn<QJsonObject>("written");
    QTest::addColumn<QJsonObject>("readBack");

    for (const Store store : {Store::Gnome, Store::Kde}) {
        const bool kde = store == Store::Kde;
        addStoreRow(store, "flags from a file are a double")
            << QJsonObject{{"flags", 3.0}, {"server", "a.example:8080"}, {"bypass", "<local>"}, {"pac", ""}}
            << snapshot(3, "a.example:8080", "<local>", "");
        addStoreRow(store, "missing members are empty")
            << QJsonObject{{"flags", 3}, {"server", "a.example:8080"}} << snapshot(3, "a.example:8080", "", "");
        addStoreRow(store, "proxy without the direct flag")
            << snapshot(2, "a.example:1", "<local>", "") << snapshot(3, "a.example:1", "<local>", "");
        addStoreRow(store, "named list of the short form")
            << snapshot(3, "http=a.example:1;https=a.example:1", "", "") << snapshot(3, "a.example:1", "", "");
        // KDE keeps a script mode without a URL, and a URL beside discovery.
        addStoreRow(store, "script flag without a url")
            << snapshot(5, "", "<local>", "") << snapshot(kde ? 5 : 1, "", "<local>", "");
        addStoreRow(store, "auto-detect with a url")
            << snapshot(9, "", "<local>", "http://wpad.example/p.pac")
            << snapshot(9, "", "<local>", kde ? "http://wpad.example/p.pac" : "");
        addStoreRow(store, "script url wins over auto-detect")
            << snapshot(13, "", "<local>", "http://wpad.example/p.pac")
            << snapshot(5, "", "<local>", "http://wpad.example/p.pac");
        // Text that does not begin like a list is one address, whatever it holds.
        addStoreRow(store, "address that begins like no list")
            << snapshot(3, "gopher=a.example:1;b.example:2", "", "")
            << snapshot(3, "gopher=a.example:1;b.example:2", "", "");
        addStoreRow(store, "local token inside a list")
            << snapshot(1, "", "a.example;<local>;b.example", "") << snapshot(1, "", "a.example;<local>;b.example", "");
    }
    addStoreRow(Store::Kde, "variables mixed with an address are no variables")
        << snapshot(3, "http=$HTTP_PROXY;https=a.example:1", "", "")
        << snapshot(3, "http=$HTTP_PROXY;https=a.example:1", "", "");
}

void SystemProxyTest::writtenSnapshotReadsBack()
{
    QFETCH(Store, store);
    QFETCH(QJsonObject, written);
    QFETCH(QJsonObject, readBack);
    useStore(store);
    QString error;
    QVERIFY2(writeSystemProxy(written, &error), qPrintable(error));
    QJsonObject read;
    QVERIFY(readSystemProxy(&read));
    QCOMPARE(read, readBack);
}

void SystemProxyTest::unmappableServerListChangesNothing_data()
{
    QTest::addColumn<Store>("store");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("cause");
    for (const Store store : {Store::Gnome, Store::Kde}) {
        const QString cause = store == Store::Kde ? "the proxy server list has no KDE equivalent"
                                                  : "the proxy server list has no GNOME equivalent";
        addStoreRow(store, "no port") << "proxy.example" << cause;
    }
    // KDE carries a value that is no address as it is.
    const QString gnomeCause = "the proxy server list has no GNOME equivalent";
    addStoreRow(Store::Gnome, "port out of range") << "http=proxy.example:70000" << gnomeCause;
    addStoreRow(Store::Gnome, "list entry without a port") << "http=a.example:1;ftp=proxy.example" << gnomeCause;
}

void SystemProxyTest::unmappableServerListChangesNothing()
{
    QFETCH(Store, store);
    QFETCH(QString, server);
    QFETCH(QString, cause);
    useStore(store);
    const UserState user = store == Store::Kde
        ? UserState{{"", "ProxyType", "1"}, {"", "socksProxy", "socks://socks.example 1080"}}
        : UserState{{"", "mode", "'manual'"}, {"socks", "host", "'socks.example'"}, {"socks", "port", "1080"}};
    QVERIFY(applyUserState(store, m_home.path(), user));
    const QStringList before = storeContents(store, m_home.path());

    QString error;
    QVERIFY(!writeSystemProxy(snapshot(3, server, "<local>", ""), &error));
    QCOMPARE(error, "Cannot write system proxy (" + cause + ")");
    QVERIFY(!writeSystemProxy(snapshot(3, server, "<local>", "")));
    QCOMPARE(storeContents(store, m_home.path()), before);
}

void SystemProxyTest::settingsThatCannotBePutBackAreLeftAlone_data()
{
    QTest::addColumn<Store>("store");
    QTest::addColumn<UserState>("state");
    QTest::addColumn<QString>("key");
    addStoreRow(Store::Gnome, "literal local token among the ignored hosts")
        << UserState{{"", "ignore-hosts", "['intranet.example', '<local>']"}} << "org.gnome.system.proxy ignore-hosts";
    addStoreRow(Store::Gnome, "host holding the next entry of a list")
        << UserState{{"", "mode", "'manual'"}, {"http", "host", "'a.example;https=b.example'"}, {"http", "port", "1"}}
        << "org.gnome.system.proxy.http host";
    addStoreRow(Store::Kde, "manual proxy that reads like a variable")
        << UserState{{"", "ProxyType", "1"}, {"", "httpProxy", "$HOME"}} << "kioslaverc [Proxy Settings] ProxyType";
    addStoreRow(Store::Kde, "value holding the next entry of a list")
        << UserState{{"", "ProxyType", "1"}, {"", "httpProxy", "a;https=b"}} << "kioslaverc [Proxy Settings] httpProxy";
}

// Settings the client could not put back exactly are never replaced: the apply fails up
// front, naming what could not come back, and leaves the store and the disk as they were.
void SystemProxyTest::settingsThatCannotBePutBackAreLeftAlone()
{
    QFETCH(Store, store);
    QFETCH(UserState, state);
    QFETCH(QString, key);
    useStore(store);
    QVERIFY(applyUserState(store, m_home.path(), state));
    const QStringList before = storeContents(store, m_home.path());

    QTemporaryDir files;
    QVERIFY(files.isValid());
    ProxyRecovery recovery(files.filePath("proxy-recovery.json"));
    QString error;
    QVERIFY(!recovery.applySystemProxy(41239, &error));
    QCOMPARE(error, "Cannot change system proxy (" + key + " could not be put back exactly afterwards)");
    QVERIFY(!recovery.isOwned());
    QVERIFY(!QFileInfo::exists(recovery.path()));
    QCOMPARE(storeContents(store, m_home.path()), before);
}

// GLib's own resolver (glib-networking on a GNOME desktop) follows the written settings;
// local addresses stay direct while the proxy is applied.
void SystemProxyTest::proxyResolverFollowsTheSettings()
{
    QJsonObject original;
    QVERIFY(readSystemProxy(&original));
    QCOMPARE(proxiesFor("https://example.com/"), QStringList{"direct://"});

    QString error;
    QVERIFY2(writeSystemProxy(appliedSnapshot(41235), &error), qPrintable(error));
    QTRY_COMPARE(proxiesFor("https://example.com/"), QStringList{"http://127.0.0.1:41235"});
    QCOMPARE(proxiesFor("http://example.com/"), QStringList{"http://127.0.0.1:41235"});
    QCOMPARE(proxiesFor("http://localhost:8080/"), QStringList{"direct://"});
    QCOMPARE(proxiesFor("http://127.0.0.1:8080/"), QStringList{"direct://"});

    QVERIFY2(writeSystemProxy(original, &error), qPrintable(error));
    QTRY_COMPARE(proxiesFor("https://example.com/"), QStringList{"direct://"});
}

// The client's whole ownership cycle touches nothing in kioslaverc but the proxy entries:
// other entries of the group, other groups and nested groups stay, and so does an entry
// another program adds while the proxy is applied.
void SystemProxyTest::kdeKeepsOtherEntriesThroughApplyAndRelease()
{
    useStore(Store::Kde);
    const QString home = m_home.path();
    QVERIFY(applyUserState(Store::Kde, home,
                           {{"", "ProxyType", "1"}, {"", "httpProxy", "http://proxy.example 3128"},
                            {"", "AuthMode", "0"}, {"", "ProxyUrlDisplayFlags", "15"},
                            {"Cache", "CacheDir", "/home/someone/.cache/kio_http"}, {"Cache", "MaxCacheSize", "51200"},
                            {"Browser Settings/Encoding", "Default", "UTF-8"},
                            {"UserAgent", "Name[de]", "Ein Name mit = und ; und , darin"}}));
    QVERIFY(setKioslaveKey(home, "UserAgent", "Spaces", "  leading and trailing  "));
    const QStringList before = listKioslaveSettings(home);
    QVERIFY(before.contains("[UserAgent] Spaces=  leading and trailing  "));

    ProxyRecovery recovery(home + "/data/proxy-recovery.json");
    QString error;
    QVERIFY2(recovery.applySystemProxy(41236, &error), qPrintable(error));
    QVERIFY(listKioslaveSettings(home).contains("[Proxy Settings] httpProxy=http://127.0.0.1 41236"));
    QVERIFY(setKioslaveKey(home, "Cookie Policy", "CookieGlobalAdvice", "Accept"));
    QVERIFY2(recovery.releaseSystemProxy(&error), qPrintable(error));

    QStringList expected = before;
    expected.append("[Cookie Policy] CookieGlobalAdvice=Accept");
    expected.sort();
    QCOMPARE(listKioslaveSettings(home), expected);
}

// A change reaches running KDE programs through the session bus; a write that changes
// nothing says nothing.
void SystemProxyTest::kdeProgramsAreToldOfAChange()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
             "no session bus to watch: run this test inside dbus-run-session (ctest does; "
             "scripts/setup.sh installs it)");
    useStore(Store::Kde);
    QDBusConnection observer = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "observer");
    QVERIFY2(observer.isConnected(), qPrintable(observer.lastError().message()));
    SignalRecorder recorder;
    QVERIFY(observer.connect(QString(), "/KIO/Scheduler", "org.kde.KIO.Scheduler", "reparseSlaveConfiguration",
                             &recorder, SLOT(record(QString))));

    QString error;
    QVERIFY2(writeSystemProxy(appliedSnapshot(41237), &error), qPrintable(error));
    QTRY_COMPARE(recorder.arguments, QStringList{""});
    QVERIFY2(writeSystemProxy(appliedSnapshot(41237), &error), qPrintable(error));
    QVERIFY2(writeSystemProxy(snapshot(1, "", "", ""), &error), qPrintable(error));
    QTRY_COMPARE(recorder.arguments, QStringList({"", ""}));

    observer.disconnect(QString(), "/KIO/Scheduler", "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", &recorder,
                        SLOT(record(QString)));
    QDBusConnection::disconnectFromBus("observer");
}

// An administrator's lock on the proxy settings (a system-wide kioslaverc marking the
// group immutable) refuses the write as a whole.
void SystemProxyTest::kdeLockedSettingsChangeNothing()
{
    useStore(Store::Kde);
    QTemporaryDir system;
    QVERIFY(system.isValid());
    QFile locked(system.filePath("kioslaverc"));
    QVERIFY(locked.open(QIODevice::WriteOnly));
    locked.write("[Proxy Settings][$i]\nProxyType=0\n");
    locked.close();
    const QByteArray systemDirectories = qgetenv("XDG_CONFIG_DIRS");
    qputenv("XDG_CONFIG_DIRS", system.path().toLocal8Bit());
    const auto restoreDirectories = qScopeGuard([&] { qputenv("XDG_CONFIG_DIRS", systemDirectories); });
    QVERIFY(setKioslaveKey(m_home.path(), "Cache", "MaxCacheSize", "51200"));
    const QStringList before = listKioslaveSettings(m_home.path());

    QJsonObject current;
    QVERIFY(readSystemProxy(&current));
    QCOMPARE(current, snapshot(1, "", "", ""));
    QString error;
    QVERIFY(!writeSystemProxy(appliedSnapshot(41238), &error));
    QCOMPARE(error, "Cannot write system proxy (kioslaverc [Proxy Settings] ProxyType is locked)");
    QCOMPARE(listKioslaveSettings(m_home.path()), before);
    QVERIFY(readSystemProxy(&current));
    QCOMPARE(current, snapshot(1, "", "", ""));
}

QTEST_GUILESS_MAIN(SystemProxyTest)
#include "tst_systemproxy.moc"
