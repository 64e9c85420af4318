#include "enginetesting.h"
#include "proxy/proxysettingsfixture.h"
#include "support/testenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

// The client's proxy ownership across real processes: a helper takes the proxy over and
// is killed, then the installer's restore mode puts the user's settings back, in GNOME's
// settings and in KDE's, also when it runs on the other desktop.
class ProxyCrashTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void restoreModeRepairsACrashedOwner_data();
    void restoreModeRepairsACrashedOwner();
    void restoreModeWithoutAUsableSettingsStore_data();
    void restoreModeWithoutAUsableSettingsStore();
    void failedWriteLeavesNoRecoveryFile();

private:
    QString recoveryFile() const { return m_home->filePath("data/Brallenvox/proxy-recovery.json"); }
    bool startSessionBus();
    bool gsettingsSet(const QString &schema, const QString &key, const QString &value);
    bool setUserProxy(bool kde);
    QStringList proxySettings(bool kde) const;
    bool watchKdeSignals();
    int kdeSignalsSeen();
    int restore(const QProcessEnvironment &environment);
    bool removeRecordMember(const QString &name);
    QList<QJsonObject> events(const QString &name) const;

    std::unique_ptr<QTemporaryDir> m_home;
    QProcessEnvironment m_environment;
    std::unique_ptr<QProcess> m_sessionBus;
    std::unique_ptr<QProcess> m_monitor;
    QByteArray m_monitorOutput;
};

void ProxyCrashTest::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    m_environment = proxySettingsEnvironment(m_home->path());
    m_environment.insert("QT_QPA_PLATFORM", "offscreen");
}

void ProxyCrashTest::cleanup()
{
    m_monitor.reset();
    m_monitorOutput.clear();
    // dconf-service, started by the bus, exits when the bus goes away.
    m_sessionBus.reset();
}

// A private session bus for the dconf backend, the one a GNOME desktop uses: dconf-service
// is started on demand by the bus with this test's environment, so it writes the
// database below the temporary home.
bool ProxyCrashTest::startSessionBus()
{
    const QString runtime = m_home->filePath("runtime");
    if (!QDir().mkpath(runtime) || !QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                      | QFileDevice::ExeOwner))
        return false;
    m_environment.remove("GSETTINGS_BACKEND");
    m_environment.insert("HOME", m_home->path());
    m_environment.insert("XDG_RUNTIME_DIR", runtime);
    m_sessionBus = std::make_unique<QProcess>();
    m_sessionBus->setProcessEnvironment(m_environment);
    m_sessionBus->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_sessionBus->start("dbus-daemon", {"--session", "--nofork", "--print-address"});
    if (!m_sessionBus->waitForReadyRead(30000))
        return false;
    m_environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(m_sessionBus->readLine().trimmed()));
    return true;
}

bool ProxyCrashTest::gsettingsSet(const QString &schema, const QString &key, const QString &value)
{
    QProcess gsettings;
    gsettings.setProcessEnvironment(m_environment);
    gsettings.start("gsettings", {"set", schema, key, value});
    return gsettings.waitForFinished(30000) && gsettings.exitStatus() == QProcess::NormalExit
        && gsettings.exitCode() == 0;
}

bool ProxyCrashTest::setUserProxy(bool kde)
{
    if (kde) {
        const QString home = m_home->path();
        return setKioslaveKey(home, "", "ProxyType", "1") && setKioslaveKey(home, "", "httpProxy", "http://user.example 3128")
            && setKioslaveKey(home, "", "NoProxyFor", "intranet.example")
            && setKioslaveKey(home, "Cache", "MaxCacheSize", "51200");
    }
    return gsettingsSet("org.gnome.system.proxy", "mode", "manual")
        && gsettingsSet("org.gnome.system.proxy.http", "host", "user.example")
        && gsettingsSet("org.gnome.system.proxy.http", "port", "3128")
        && gsettingsSet("org.gnome.system.proxy", "ignore-hosts", "['intranet.example']");
}

QStringList ProxyCrashTest::proxySettings(bool kde) const
{
    return kde ? listKioslaveSettings(m_home->path()) : listProxySettings(m_environment);
}

// Watches the private session bus for the signal that tells KDE programs to reread their
// proxy settings; ready once it has seen a signal of the same interface from this test.
bool ProxyCrashTest::watchKdeSignals()
{
    m_monitor = std::make_unique<QProcess>();
    m_monitor->setProcessEnvironment(m_environment);
    m_monitor->start("dbus-monitor", {"--session", "type='signal',interface='org.kde.KIO.Scheduler'"});
    if (!m_monitor->waitForStarted())
        return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        QProcess send;
        send.setProcessEnvironment(m_environment);
        send.start("dbus-send", {"--session", "--type=signal", "/KIO/Scheduler", "org.kde.KIO.Scheduler.monitorReady"});
        send.waitForFinished(30000);
        if (m_monitor->waitForReadyRead(100))
            m_monitorOutput += m_monitor->readAllStandardOutput();
        if (m_monitorOutput.contains("member=monitorReady"))
            return true;
    }
    return false;
}

int ProxyCrashTest::kdeSignalsSeen()
{
    m_monitorOutput += m_monitor->readAllStandardOutput();
    return m_monitorOutput.count("member=reparseSlaveConfiguration");
}

int ProxyCrashTest::restore(const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(clientProgramPath(), {"--restore-system-proxy"});
    if (!process.waitForFinished(60000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

// Makes the recovery file look like one an earlier version wrote.
bool ProxyCrashTest::removeRecordMember(const QString &name)
{
    QFile file(recoveryFile());
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
    record.remove(name);
    const QByteArray content = QJsonDocument(record).toJson(QJsonDocument::Compact);
    return file.resize(0) && file.seek(0) && file.write(content) == content.size();
}

QList<QJsonObject> ProxyCrashTest::events(const QString &name) const
{
    return eventsNamed(readEvents(m_home->filePath("data/Brallenvox/logs")), name);
}

void ProxyCrashTest::restoreModeRepairsACrashedOwner_data()
{
    QTest::addColumn<bool>("kde");
    QTest::addColumn<bool>("sessionBus");
    QTest::addColumn<QString>("appliedEntry");
    QTest::addColumn<bool>("restoreUnderKde");
    QTest::addColumn<bool>("storeRecorded");
    const QString gnomeEntry = "org.gnome.system.proxy.http port 45678";
    QTest::newRow("gnome, keyfile backend") << false << false << gnomeEntry << false << true;
    QTest::newRow("gnome, dconf backend") << false << true << gnomeEntry << false << true;
    const QString kdeEntry = "[Proxy Settings] httpProxy=http://127.0.0.1 45678";
    QTest::newRow("kde") << true << false << kdeEntry << true << true;
    QTest::newRow("kde, programs told on the session bus") << true << true << kdeEntry << true << true;
    // The user logs into the other desktop after the crash: the store that was changed
    // is the one put back.
    QTest::newRow("crashed under kde, restored in a gnome session") << true << false << kdeEntry << false << true;
    QTest::newRow("crashed under gnome, restored in a kde session") << false << false << gnomeEntry << true << true;
    // Files of earlier versions name no store; the store that holds the applied proxy is
    // the one put back.
    QTest::newRow("file without a store, gnome") << false << false << gnomeEntry << false << false;
    QTest::newRow("file without a store, kde") << true << false << kdeEntry << true << false;
}

void ProxyCrashTest::restoreModeRepairsACrashedOwner()
{
    QFETCH(bool, kde);
    QFETCH(bool, sessionBus);
    QFETCH(QString, appliedEntry);
    QFETCH(bool, restoreUnderKde);
    QFETCH(bool, storeRecorded);
    if (sessionBus) {
        QVERIFY2(!QStandardPaths::findExecutable("dbus-daemon").isEmpty(),
                 "dbus-daemon is not installed (scripts/setup.sh installs it)");
        QVERIFY(startSessionBus());
    }
    QProcessEnvironment restoreEnvironment = m_environment;
    if (restoreUnderKde)
        restoreEnvironment.insert("XDG_CURRENT_DESKTOP", "KDE");
    if (kde)
        m_environment.insert("XDG_CURRENT_DESKTOP", "KDE");
    const bool watchSignals = kde && sessionBus;
    if (watchSignals)
        QVERIFY(watchKdeSignals());
    // The user has settings of their own in both stores; only the changed one is touched.
    QVERIFY(setUserProxy(kde));
    QVERIFY(setUserProxy(!kde));
    const QStringList userSettings = proxySettings(kde);
    const QStringList otherSettings = proxySettings(!kde);

    QProcess owner;
    owner.setProcessEnvironment(m_environment);
    owner.start(qEnvironmentVariable("BRALLENVOX_BIN_DIR") + "/proxyowner", {"45678"});
    QVERIFY(owner.waitForStarted());
    QVERIFY(owner.waitForReadyRead(30000));
    QCOMPARE(owner.readAllStandardOutput(), QByteArray("applied\n"));
    QVERIFY(proxySettings(kde).contains(appliedEntry));
    QCOMPARE(proxySettings(!kde), otherSettings);
    if (watchSignals)
        QTRY_COMPARE(kdeSignalsSeen(), 1);

    // While the owner lives, the restore refuses and keeps the record.
    QCOMPARE(restore(restoreEnvironment), 1);
    QList<QJsonObject> recovery = events("installer_proxy_recovery");
    QCOMPARE(recovery.size(), 1);
    QCOMPARE(recovery[0].value("success"), QJsonValue(false));
    QCOMPARE(recovery[0].value("message"), QJsonValue("Another Brallenvox connection still owns the system proxy"));
    QVERIFY(QFileInfo::exists(recoveryFile()));
    QVERIFY(proxySettings(kde).contains(appliedEntry));

    ::kill(static_cast<pid_t>(owner.processId()), SIGKILL);
    QVERIFY(owner.waitForFinished(30000));
    QCOMPARE(owner.exitStatus(), QProcess::CrashExit);
    if (!storeRecorded)
        QVERIFY(removeRecordMember("store"));

    QCOMPARE(restore(restoreEnvironment), 0);
    QCOMPARE(proxySettings(kde), userSettings);
    QCOMPARE(proxySettings(!kde), otherSettings);
    // The restore mode exits right after its write; its signal still goes out.
    if (watchSignals)
        QTRY_COMPARE(kdeSignalsSeen(), 2);
    QVERIFY(!QFileInfo::exists(recoveryFile()));
    const QList<QJsonObject> restored = events("system_proxy_recovery");
    QCOMPARE(restored.size(), 1);
    QCOMPARE(restored[0].value("restored"), QJsonValue(true));
    recovery = events("installer_proxy_recovery");
    QCOMPARE(recovery.size(), 2);
    QCOMPARE(recovery[1].value("success"), QJsonValue(true));
    QCOMPARE(recovery[1].value("message"), QJsonValue(""));
}

void ProxyCrashTest::restoreModeWithoutAUsableSettingsStore_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("recordStore");
    QTest::addColumn<QString>("cause");
    const QString noSchema = "GSettings schema org.gnome.system.proxy is not installed";
    const QString memory = "GSettings uses the in-memory backend, which keeps no changes";
    QTest::newRow("schema missing") << "no schema" << "gnome" << noSchema;
    QTest::newRow("in-memory backend") << "memory" << "gnome" << memory;
    // An earlier version named no store: GNOME's may be the changed one as long as it
    // exists. Without its schema it cannot have been changed, and KDE's tells.
    QTest::newRow("file without a store, in-memory backend") << "memory" << "" << memory;
    QTest::newRow("file without a store, schema missing") << "no schema" << "" << "";
}

// Nothing can be restored, so the record stays for a later attempt.
void ProxyCrashTest::restoreModeWithoutAUsableSettingsStore()
{
    QFETCH(QString, store);
    QFETCH(QString, recordStore);
    QFETCH(QString, cause);
    const QJsonObject snapshot{{"flags", 1}, {"server", ""}, {"bypass", "<local>"}, {"pac", ""}};
    const QJsonObject applied{{"flags", 3}, {"server", "127.0.0.1:45678"}, {"bypass", "<local>"}, {"pac", ""}};
    QJsonObject record{{"original", snapshot}, {"applied", applied}, {"owner_pid", 1}, {"owner_start", "gone"}};
    if (!recordStore.isEmpty())
        record.insert("store", recordStore);
    QVERIFY(QDir().mkpath(QFileInfo(recoveryFile()).absolutePath()));
    QFile file(recoveryFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    file.close();

    QProcessEnvironment environment = m_environment;
    if (store == "memory") {
        environment.insert("GSETTINGS_BACKEND", "memory");
    } else {
        QVERIFY(QDir().mkpath(m_home->filePath("empty")));
        environment.insert("XDG_DATA_DIRS", m_home->filePath("empty"));
        environment.insert("GSETTINGS_SCHEMA_DIR", m_home->filePath("empty"));
    }
    const bool restorable = cause.isEmpty();
    QCOMPARE(restore(environment), restorable ? 0 : 1);
    const QList<QJsonObject> recovery = events("installer_proxy_recovery");
    QCOMPARE(recovery.size(), 1);
    QCOMPARE(recovery[0].value("success"), QJsonValue(restorable));
    QCOMPARE(recovery[0].value("message").toString(), restorable ? "" : "Cannot read system proxy (" + cause + ")");
    QCOMPARE(QFileInfo::exists(recoveryFile()), !restorable);
}

// A store that takes the write but cannot keep it: the keyfile's place is taken by a
// directory. The apply fails, puts the settings back and leaves no record.
void ProxyCrashTest::failedWriteLeavesNoRecoveryFile()
{
    QVERIFY(QDir().mkpath(m_home->filePath("config/glib-2.0/settings/keyfile")));
    QProcess owner;
    owner.setProcessEnvironment(m_environment);
    owner.start(qEnvironmentVariable("BRALLENVOX_BIN_DIR") + "/proxyowner", {"45679"});
    QVERIFY(owner.waitForFinished(30000));
    QCOMPARE(owner.exitCode(), 1);
    QCOMPARE(owner.readAllStandardOutput(),
             QByteArray("failed: Cannot write system proxy (the settings store did not keep the change)\n"));
    QVERIFY(!QFileInfo::exists(recoveryFile()));
    QCOMPARE(events("system_proxy_applied").size(), 0);
}

QTEST_GUILESS_MAIN(ProxyCrashTest)
#include "tst_proxycrash.moc"
