#include <gio/gio.h>

#include "proxy/proxysettingsfixture.h"
#include "proxy/systemproxy.h"

#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct KeySetting
{
    const char *schema;
    const char *key;
    const char *value;
};
using UserState = QVector<KeySetting>;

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

bool applyUserState(const UserState &state)
{
    for (const KeySetting &setting : state) {
        if (!setProxyKey(setting.schema, setting.key, setting.value))
            return false;
    }
    return true;
}

} // namespace

Q_DECLARE_METATYPE(UserState)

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
    void proxyResolverFollowsTheSettings();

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
    resetProxySettings();
}

void SystemProxyTest::userStatesRoundTrip_data()
{
    QTest::addColumn<UserState>("state");
    QTest::addColumn<QJsonObject>("expected");

    QTest::newRow("defaults") << UserState{} << snapshot(1, "", "<local>", "");
    QTest::newRow("http only") << UserState{{"", "mode", "'manual'"}, {"http", "host", "'proxy.example'"},
                                            {"http", "port", "3128"}}
                               << snapshot(3, "http=proxy.example:3128", "<local>", "");
    QTest::newRow("http and https") << UserState{{"", "mode", "'manual'"}, {"http", "host", "'proxy.example'"},
                                                 {"http", "port", "3128"}, {"https", "host", "'proxy.example'"},
                                                 {"https", "port", "3128"}}
                                    << snapshot(3, "proxy.example:3128", "<local>", "");
    QTest::newRow("all four protocols")
        << UserState{{"", "mode", "'manual'"}, {"http", "host", "'web.example'"}, {"https", "host", "'::1'"},
                     {"https", "port", "8443"}, {"ftp", "host", "'ftp.example'"}, {"ftp", "port", "2121"},
                     {"socks", "host", "'socks.example'"}, {"socks", "port", "1080"}}
        << snapshot(3, "http=web.example:8080;https=::1:8443;ftp=ftp.example:2121;socks=socks.example:1080",
                    "<local>", "");
    QTest::newRow("socks only") << UserState{{"", "mode", "'manual'"}, {"socks", "host", "'socks.example'"},
                                             {"socks", "port", "1080"}}
                                << snapshot(3, "socks=socks.example:1080", "<local>", "");
    QTest::newRow("none with leftover hosts")
        << UserState{{"http", "host", "'old.example'"}, {"https", "port", "443"}, {"http", "use-authentication", "true"},
                     {"http", "authentication-user", "'someone'"}, {"http", "authentication-password", "'hunter2'"}}
        << snapshot(1, "http=old.example:8080;https=:443", "<local>", "");
    QTest::newRow("auto with url") << UserState{{"", "mode", "'auto'"},
                                                {"", "autoconfig-url", "'http://wpad.example/proxy.pac'"}}
                                   << snapshot(5, "", "<local>", "http://wpad.example/proxy.pac");
    QTest::newRow("auto without url") << UserState{{"", "mode", "'auto'"}} << snapshot(9, "", "<local>", "");
    QTest::newRow("none with unused url") << UserState{{"", "autoconfig-url", "'http://wpad.example/proxy.pac'"}}
                                          << snapshot(1, "", "<local>", "http://wpad.example/proxy.pac");
    QTest::newRow("custom ignore list")
        << UserState{{"", "mode", "'manual'"}, {"http", "host", "'proxy.example'"},
                     {"", "ignore-hosts", "['intranet.example', 'localhost', '127.0.0.0/8', '::1', '10.0.0.0/8']"}}
        << snapshot(3, "http=proxy.example:8080", "intranet.example;<local>;10.0.0.0/8", "");
    QTest::newRow("empty ignore list") << UserState{{"", "ignore-hosts", "@as []"}} << snapshot(1, "", "", "");
}

// Reading the user's state, applying the client's proxy and writing the first snapshot
// back leaves every value as it was, and stores no key the user did not set.
void SystemProxyTest::userStatesRoundTrip()
{
    QFETCH(UserState, state);
    QFETCH(QJsonObject, expected);
    QVERIFY(applyUserState(state));
    const QProcessEnvironment environment = proxySettingsEnvironment(m_home.path());
    const QStringList before = listProxySettings(environment);
    const QStringList storedBefore = storedProxyKeys(m_home.path());

    QJsonObject original;
    QString error;
    QVERIFY2(readSystemProxy(&original, &error), qPrintable(error));
    QCOMPARE(original, expected);

    QVERIFY2(writeSystemProxy(appliedSnapshot(41234), &error), qPrintable(error));
    QJsonObject applied;
    QVERIFY(readSystemProxy(&applied));
    QCOMPARE(applied, appliedSnapshot(41234));
    const QStringList whileApplied = listProxySettings(environment);
    for (const char *line : {"org.gnome.system.proxy mode 'manual'",
                             "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']",
                             "org.gnome.system.proxy autoconfig-url ''",
                             "org.gnome.system.proxy.http host '127.0.0.1'", "org.gnome.system.proxy.http port 41234",
                             "org.gnome.system.proxy.https host '127.0.0.1'", "org.gnome.system.proxy.https port 41234",
                             "org.gnome.system.proxy.ftp host ''", "org.gnome.system.proxy.socks host ''"})
        QVERIFY2(whileApplied.contains(QString::fromLatin1(line)), line);

    QVERIFY2(writeSystemProxy(original, &error), qPrintable(error));
    QCOMPARE(listProxySettings(environment), before);
    QCOMPARE(storedProxyKeys(m_home.path()), storedBefore);
}

void SystemProxyTest::writtenSnapshotReadsBack_data()
{
    QTest::addColumn<QJsonObject>("written");
    QTest::addColumn<QJsonObject>("readBack");

    QTest::newRow("flags from a file are a double")
        << QJsonObject{{"flags", 3.0}, {"server", "a.example:8080"}, {"bypass", "<local>"}, {"pac", ""}}
        << snapshot(3, "a.example:8080", "<local>", "");
    QTest::newRow("missing members are empty")
        << QJsonObject{{"flags", 3}, {"server", "a.example:8080"}} << snapshot(3, "a.example:8080", "", "");
    QTest::newRow("proxy without the direct flag") << snapshot(2, "a.example:1", "<local>", "")
                                                   << snapshot(3, "a.example:1", "<local>", "");
    QTest::newRow("named list of the short form") << snapshot(3, "http=a.example:1;https=a.example:1", "", "")
                                                  << snapshot(3, "a.example:1", "", "");
    QTest::newRow("script flag without a url") << snapshot(5, "", "<local>", "") << snapshot(1, "", "<local>", "");
    QTest::newRow("auto-detect takes no url") << snapshot(9, "", "<local>", "http://wpad.example/p.pac")
                                              << snapshot(9, "", "<local>", "");
    QTest::newRow("script url wins over auto-detect") << snapshot(13, "", "<local>", "http://wpad.example/p.pac")
                                                      << snapshot(5, "", "<local>", "http://wpad.example/p.pac");
    QTest::newRow("local token inside a list") << snapshot(1, "", "a.example;<local>;b.example", "")
                                               << snapshot(1, "", "a.example;<local>;b.example", "");
}

void SystemProxyTest::writtenSnapshotReadsBack()
{
    QFETCH(QJsonObject, written);
    QFETCH(QJsonObject, readBack);
    QString error;
    QVERIFY2(writeSystemProxy(written, &error), qPrintable(error));
    QJsonObject read;
    QVERIFY(readSystemProxy(&read));
    QCOMPARE(read, readBack);
}

void SystemProxyTest::unmappableServerListChangesNothing_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("no port") << "proxy.example";
    QTest::newRow("unknown protocol") << "gopher=proxy.example:70";
    QTest::newRow("port out of range") << "http=proxy.example:70000";
    QTest::newRow("two bare entries") << "a.example:1;b.example:2";
}

void SystemProxyTest::unmappableServerListChangesNothing()
{
    QFETCH(QString, server);
    QVERIFY(applyUserState({{"", "mode", "'manual'"}, {"socks", "host", "'socks.example'"}, {"socks", "port", "1080"}}));
    const QStringList before = listProxySettings(proxySettingsEnvironment(m_home.path()));

    QString error;
    QVERIFY(!writeSystemProxy(snapshot(3, server, "<local>", ""), &error));
    QCOMPARE(error, QStringLiteral("Cannot write system proxy (the proxy server list has no GNOME equivalent)"));
    QVERIFY(!writeSystemProxy(snapshot(3, server, "<local>", "")));
    QCOMPARE(listProxySettings(proxySettingsEnvironment(m_home.path())), before);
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

QTEST_GUILESS_MAIN(SystemProxyTest)
#include "tst_systemproxy.moc"
