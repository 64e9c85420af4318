#include "log/eventlog.h"
#include "proxy/processstamp.h"
#include "proxy/proxyrecovery.h"
#include "proxy/proxysettingsfixture.h"
#include "proxy/systemproxy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const int kPort = 43210;

QJsonObject appliedSnapshot(int port = kPort)
{
    return {{"flags", 3}, {"server", QStringLiteral("127.0.0.1:%1").arg(port)}, {"bypass", "<local>"}, {"pac", ""}};
}

QJsonObject currentSettings()
{
    QJsonObject snapshot;
    readSystemProxy(&snapshot);
    return snapshot;
}

bool setUserProxy()
{
    return setProxyKey("", "mode", "'manual'") && setProxyKey("http", "host", "'user.example'")
        && setProxyKey("http", "port", "3128") && setProxyKey("", "ignore-hosts", "['intranet.example']");
}

// What the user sets while the client's proxy is applied.
bool changeProxyMeanwhile()
{
    return setProxyKey("socks", "host", "'other.example'") && setProxyKey("socks", "port", "1080");
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QFileDevice::Permissions ownerOnly(bool directory)
{
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
        | QFileDevice::WriteUser;
    if (directory)
        permissions |= QFileDevice::ExeOwner | QFileDevice::ExeUser;
    return permissions;
}

} // namespace

class ProxyRecoveryTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void recoverStale_data();
    void recoverStale();
    void applyRecordsOwnershipAndReleaseRestores();
    void releaseKeepsAChangeMadeMeanwhile();
    void releaseWhenSomeoneElseDeletedTheFile();
    void releaseThatCannotRemoveTheFileKeepsOwnership();
    void applyWithoutAUsableDirectoryChangesNothing();
    void ownerKeepsToTheStoreItChanged();
    void applyAfterAReleaseThatKeptTheFile_data();
    void applyAfterAReleaseThatKeptTheFile();
    void damagedFileIsSetAsideOnce_data();
    void damagedFileIsSetAsideOnce();
    void fileThatIsNotAPlainFileIsRefused_data();
    void fileThatIsNotAPlainFileIsRefused();
    void earlierRecordWithAnyAddressRestores_data();
    void earlierRecordWithAnyAddressRestores();
    void recordWithoutStoreRestoresWhereApplied_data();
    void recordWithoutStoreRestoresWhereApplied();
    void staleRecoveryLeavesANewOwnerAlone();
    void recoveryLeftPartWay_data();
    void recoveryLeftPartWay();

private:
    QStringList damagedCopies() const;
    QJsonObject recoveryRecord(const QJsonObject &original, qint64 pid, const QString &stamp) const;
    QList<QJsonObject> newEvents();

    QTemporaryDir m_home;
    std::unique_ptr<QTemporaryDir> m_files;
    QString m_path;
    int m_seenEvents = 0;
};

void ProxyRecoveryTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(isolateProxySettings(m_home.path()));
    QVERIFY(initEventLog(m_home.filePath("logs")));
}

void ProxyRecoveryTest::init()
{
    resetProxySettings();
    QVERIFY(setUserProxy());
    m_files = std::make_unique<QTemporaryDir>();
    QVERIFY(m_files->isValid());
    m_path = m_files->filePath("private/proxy-recovery.json");
    newEvents();
}

QJsonObject ProxyRecoveryTest::recoveryRecord(const QJsonObject &original, qint64 pid, const QString &stamp) const
{
    return {{"original", original}, {"applied", appliedSnapshot()}, {"owner_pid", double(pid)}, {"owner_start", stamp}};
}

QList<QJsonObject> ProxyRecoveryTest::newEvents()
{
    QFile log(m_home.filePath("logs/client.jsonl"));
    QList<QJsonObject> events;
    if (!log.open(QIODevice::ReadOnly))
        return events;
    const QList<QByteArray> lines = log.readAll().split('\n');
    for (int i = m_seenEvents; i < lines.size(); ++i) {
        if (lines[i].isEmpty())
            continue;
        const QJsonObject record = QJsonDocument::fromJson(lines[i]).object();
        if (record.value("event").toString().startsWith("system_proxy_"))
            events.append(record);
    }
    m_seenEvents = lines.size() - 1;
    return events;
}

void ProxyRecoveryTest::recoverStale_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("changedMeanwhile");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("fileStays");
    QTest::addColumn<QString>("settingsAfter");

    const QString owned = "Another Brallenvox connection still owns the system proxy";
    QTest::newRow("no file") << "none" << false << true << "" << false << "applied";
    QTest::newRow("unreadable") << "directory" << false << false << "Cannot read proxy recovery file" << true
                                << "applied";
    QTest::newRow("owner alive") << "live child" << false << false << owned << true << "applied";
    QTest::newRow("owner is this process") << "this process" << false << false << owned << true << "applied";
    QTest::newRow("owner pid reused") << "pid reused" << false << true << "" << false << "original";
    QTest::newRow("owner gone") << "dead child" << false << true << "" << false << "original";
    QTest::newRow("user changed the proxy meanwhile") << "dead child" << true << true << "" << false << "changed";
}

// A crashed owner's state: the applied proxy in the store and the recovery file on disk.
void ProxyRecoveryTest::recoverStale()
{
    QFETCH(QString, file);
    QFETCH(bool, changedMeanwhile);
    QFETCH(bool, result);
    QFETCH(QString, error);
    QFETCH(bool, fileStays);
    QFETCH(QString, settingsAfter);

    const QJsonObject original = currentSettings();
    QVERIFY(writeSystemProxy(appliedSnapshot()));
    if (changedMeanwhile)
        QVERIFY(changeProxyMeanwhile());
    const QJsonObject beforeRecovery = currentSettings();

    QProcess child;
    const qint64 ownPid = QCoreApplication::applicationPid();
    QJsonObject record;
    if (file == "directory") {
        QVERIFY(QDir().mkpath(m_path));
    } else if (file == "live child" || file == "dead child") {
        child.start("sleep", {"300"});
        QVERIFY(child.waitForStarted());
        record = recoveryRecord(original, child.processId(), processStartStamp(child.processId()));
        QVERIFY(!record.value("owner_start").toString().isEmpty());
        if (file == "dead child") {
            child.kill();
            QVERIFY(child.waitForFinished());
        }
    } else if (file == "this process") {
        record = recoveryRecord(original, ownPid, processStartStamp(ownPid));
    } else if (file == "pid reused") {
        record = recoveryRecord(original, ownPid, processStartStamp(ownPid) + "0");
    }
    if (!record.isEmpty())
        QVERIFY(writeFile(m_path, QJsonDocument(record).toJson()));

    ProxyRecovery recovery(m_path);
    QString message;
    QCOMPARE(recovery.recoverStale(&message), result);
    QCOMPARE(message, error);
    QCOMPARE(QFileInfo::exists(m_path), fileStays);
    QVERIFY(!recovery.isOwned());

    const QList<QJsonObject> events = newEvents();
    if (file == "none" || !result) {
        QCOMPARE(events.size(), 0);
    } else {
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].value("event").toString(), QStringLiteral("system_proxy_recovery"));
        QCOMPARE(events[0].value("restored").toBool(), !changedMeanwhile);
    }

    const QJsonObject expected = settingsAfter == "original" ? original
                               : settingsAfter == "applied"  ? appliedSnapshot()
                                                             : beforeRecovery;
    QCOMPARE(currentSettings(), expected);

    // A file that blocks recovery blocks every apply in the same way.
    if (!result) {
        QVERIFY(!recovery.applySystemProxy(kPort + 1, &message));
        QCOMPARE(message, error);
        QVERIFY(!recovery.isOwned());
        QCOMPARE(currentSettings(), expected);
    }
}

void ProxyRecoveryTest::applyRecordsOwnershipAndReleaseRestores()
{
    const QProcessEnvironment environment = proxySettingsEnvironment(m_home.path());
    const QStringList userSettings = listProxySettings(environment);
    const QJsonObject original = currentSettings();

    ProxyRecovery recovery(m_path);
    QString error;
    QVERIFY2(recovery.applySystemProxy(kPort, &error), qPrintable(error));
    QVERIFY(recovery.isOwned());
    QCOMPARE(currentSettings(), appliedSnapshot());

    QFile file(m_path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    const qint64 pid = QCoreApplication::applicationPid();
    QJsonObject record = recoveryRecord(original, pid, processStartStamp(pid));
    record.insert("store", "gnome");
    QCOMPARE(content, QJsonDocument(record).toJson(QJsonDocument::Compact));
    QVERIFY(content.startsWith("{\"applied\":{\"bypass\":\"<local>\",\"flags\":3,"));
    QCOMPARE(QFileInfo(m_path).permissions(), ownerOnly(false));
    QCOMPARE(QFileInfo(QFileInfo(m_path).absolutePath()).permissions(), ownerOnly(true));

    QList<QJsonObject> events = newEvents();
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].value("event").toString(), QStringLiteral("system_proxy_applied"));
    QCOMPARE(events[0].value("port").toInt(), kPort);

    // Owned already and still applied: nothing is written or logged, whatever the port.
    QVERIFY(recovery.applySystemProxy(kPort + 1, &error));
    QCOMPARE(currentSettings(), appliedSnapshot());
    QVERIFY(newEvents().isEmpty());

    QVERIFY2(recovery.releaseSystemProxy(&error), qPrintable(error));
    QVERIFY(!recovery.isOwned());
    QVERIFY(!QFileInfo::exists(m_path));
    QCOMPARE(listProxySettings(environment), userSettings);
    events = newEvents();
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].value("event").toString(), QStringLiteral("system_proxy_restored"));
    QCOMPARE(events[0].value("restored"), QJsonValue(true));
    QCOMPARE(events[0].value("external_change"), QJsonValue(false));

    QVERIFY(recovery.releaseSystemProxy(&error));
    QVERIFY(newEvents().isEmpty());
}

void ProxyRecoveryTest::releaseKeepsAChangeMadeMeanwhile()
{
    ProxyRecovery recovery(m_path);
    QVERIFY(recovery.applySystemProxy(kPort));
    QVERIFY(changeProxyMeanwhile());
    const QJsonObject changed = currentSettings();
    newEvents();

    QString error;
    QVERIFY2(recovery.releaseSystemProxy(&error), qPrintable(error));
    QVERIFY(!recovery.isOwned());
    QVERIFY(!QFileInfo::exists(m_path));
    QCOMPARE(currentSettings(), changed);
    const QList<QJsonObject> events = newEvents();
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].value("restored"), QJsonValue(false));
    QCOMPARE(events[0].value("external_change"), QJsonValue(true));
}

void ProxyRecoveryTest::releaseWhenSomeoneElseDeletedTheFile()
{
    const QJsonObject original = currentSettings();
    ProxyRecovery recovery(m_path);
    QVERIFY(recovery.applySystemProxy(kPort));
    QVERIFY(QFile::remove(m_path));

    QString error;
    QVERIFY2(recovery.releaseSystemProxy(&error), qPrintable(error));
    QVERIFY(!recovery.isOwned());
    QCOMPARE(currentSettings(), original);
}

void ProxyRecoveryTest::releaseThatCannotRemoveTheFileKeepsOwnership()
{
    const QJsonObject original = currentSettings();
    ProxyRecovery recovery(m_path);
    QVERIFY(recovery.applySystemProxy(kPort));
    QVERIFY(QFile::remove(m_path));
    QVERIFY(writeFile(m_path + "/blocker", "x"));
    newEvents();

    QString error;
    QVERIFY(!recovery.releaseSystemProxy(&error));
    QCOMPARE(error, QStringLiteral("Proxy restored but recovery file could not be removed"));
    QVERIFY(recovery.isOwned());
    QCOMPARE(currentSettings(), original);
    QVERIFY(newEvents().isEmpty());

    // Once the path is free the next release succeeds; the settings are left alone now.
    QVERIFY(QDir(m_path).removeRecursively());
    QVERIFY(recovery.releaseSystemProxy(&error));
    QVERIFY(!recovery.isOwned());
    QCOMPARE(currentSettings(), original);
}

void ProxyRecoveryTest::applyWithoutAUsableDirectoryChangesNothing()
{
    const QJsonObject original = currentSettings();
    QVERIFY(writeFile(m_files->filePath("private"), "a file where the directory belongs"));

    ProxyRecovery recovery(m_path);
    QString error;
    QVERIFY(!recovery.applySystemProxy(kPort, &error));
    QCOMPARE(error, QStringLiteral("Cannot protect proxy recovery directory"));
    QVERIFY(!recovery.isOwned());
    QCOMPARE(currentSettings(), original);
    QVERIFY(newEvents().isEmpty());
}

// What this process applied stays its business in the store it changed, whichever store
// the desktop would pick now.
void ProxyRecoveryTest::ownerKeepsToTheStoreItChanged()
{
    const QJsonObject original = currentSettings();
    ProxyRecovery recovery(m_path);
    QString error;
    QVERIFY2(recovery.applySystemProxy(kPort, &error), qPrintable(error));
    useKdeProxySettings(true);
    const auto backToGnome = qScopeGuard([this] {
        useKdeProxySettings(false);
        QFile::remove(kioslavercPath(m_home.path()));
    });
    newEvents();

    // Still applied where it was applied: nothing to do.
    QVERIFY2(recovery.applySystemProxy(kPort, &error), qPrintable(error));
    QVERIFY(newEvents().isEmpty());
    QVERIFY2(recovery.releaseSystemProxy(&error), qPrintable(error));
    const QList<QJsonObject> events = newEvents();
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].value("restored"), QJsonValue(true));
    QVERIFY(!QFileInfo::exists(kioslavercPath(m_home.path())));
    useKdeProxySettings(false);
    QCOMPARE(currentSettings(), original);
}

void ProxyRecoveryTest::applyAfterAReleaseThatKeptTheFile_data()
{
    QTest::addColumn<bool>("pathFreed");
    QTest::addColumn<QString>("error");
    QTest::newRow("path free again") << true << "";
    QTest::newRow("path still blocked") << false << "Proxy restored but recovery file could not be removed";
}

// The release wrote the user's settings back but kept the file, so the engine still owns
// it; a later apply (a node switch) must put the proxy back or fail, never report
// success while the desktop goes direct.
void ProxyRecoveryTest::applyAfterAReleaseThatKeptTheFile()
{
    QFETCH(bool, pathFreed);
    QFETCH(QString, error);

    const QJsonObject original = currentSettings();
    ProxyRecovery recovery(m_path);
    QVERIFY(recovery.applySystemProxy(kPort));
    QVERIFY(QFile::remove(m_path));
    QVERIFY(writeFile(m_path + "/blocker", "x"));
    QVERIFY(!recovery.releaseSystemProxy());
    QVERIFY(recovery.isOwned());
    QCOMPARE(currentSettings(), original);
    if (pathFreed)
        QVERIFY(QDir(m_path).removeRecursively());

    QString message;
    QCOMPARE(recovery.applySystemProxy(kPort, &message), pathFreed);
    QCOMPARE(message, error);
    QCOMPARE(currentSettings(), pathFreed ? appliedSnapshot() : original);
    if (pathFreed) {
        QVERIFY(recovery.isOwned());
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value("original").toObject(), original);
        QVERIFY(recovery.releaseSystemProxy());
        QCOMPARE(currentSettings(), original);
    }
}

void ProxyRecoveryTest::fileThatIsNotAPlainFileIsRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("link to /dev/zero") << "zero";
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("link to a valid record") << "record";
}

// The client only ever writes a plain file: anything else is neither followed nor read,
// and is a failure rather than "nothing to recover".
void ProxyRecoveryTest::fileThatIsNotAPlainFileIsRefused()
{
    QFETCH(QString, kind);

    const QJsonObject original = currentSettings();
    QVERIFY(writeSystemProxy(appliedSnapshot()));
    QVERIFY(QDir().mkpath(QFileInfo(m_path).absolutePath()));
    const QString target = m_files->filePath("record.json");
    if (kind == "fifo") {
        QCOMPARE(QProcess::execute("mkfifo", {m_path}), 0);
    } else if (kind == "zero") {
        QVERIFY(QFile::link("/dev/zero", m_path));
    } else if (kind == "dangling") {
        QVERIFY(QFile::link(m_files->filePath("gone.json"), m_path));
    } else {
        QVERIFY(writeFile(target, QJsonDocument(recoveryRecord(original, 1, "gone")).toJson()));
        QVERIFY(QFile::link(target, m_path));
    }

    ProxyRecovery recovery(m_path);
    QString message;
    QVERIFY(!recovery.recoverStale(&message));
    QCOMPARE(message, QStringLiteral("Cannot read proxy recovery file"));
    QVERIFY(QFileInfo(m_path).isSymLink() || QFileInfo::exists(m_path));
    QCOMPARE(currentSettings(), appliedSnapshot());
    QVERIFY(newEvents().isEmpty());
}

QStringList ProxyRecoveryTest::damagedCopies() const
{
    const QFileInfo info(m_path);
    return QDir(info.absolutePath()).entryList({info.fileName() + ".damaged-*"}, QDir::Files | QDir::Hidden);
}

void ProxyRecoveryTest::damagedFileIsSetAsideOnce_data()
{
    QTest::addColumn<QByteArray>("content");

    const auto withOriginal = [](const char *member, const QJsonValue &value) {
        QJsonObject original{{"flags", 1}, {"server", ""}, {"bypass", ""}, {"pac", ""}};
        if (value.isUndefined())
            original.remove(member);
        else
            original.insert(member, value);
        const QJsonObject record{{"original", original}, {"applied", appliedSnapshot()}, {"owner_pid", 1.0},
                                 {"owner_start", "gone"}};
        return QJsonDocument(record).toJson(QJsonDocument::Compact);
    };
    const auto withStore = [](const QJsonValue &store) {
        const QJsonObject original{{"flags", 1}, {"server", ""}, {"bypass", ""}, {"pac", ""}};
        const QJsonObject record{{"original", original}, {"applied", appliedSnapshot()}, {"owner_pid", 1.0},
                                 {"owner_start", "gone"}, {"store", store}};
        return QJsonDocument(record).toJson(QJsonDocument::Compact);
    };
    QTest::newRow("not json") << QByteArray("{\"original\": not json");
    QTest::newRow("snapshot without server") << withOriginal("server", QJsonValue::Undefined);
    QTest::newRow("flags as text") << withOriginal("flags", "3");
    QTest::newRow("flags out of range") << withOriginal("flags", 1e300);
    QTest::newRow("negative flags") << withOriginal("flags", -1);
    QTest::newRow("fractional flags") << withOriginal("flags", 2.5);
    QTest::newRow("unknown flag bit") << withOriginal("flags", 16);
    QTest::newRow("extra member") << withOriginal("user", "x");
    QTest::newRow("larger than the client writes") << QByteArray(70 * 1024, ' ') + withOriginal("flags", 1);
    QTest::newRow("unknown store") << withStore("registry");
    QTest::newRow("empty store name") << withStore("");
    QTest::newRow("store as a number") << withStore(1);
}

// A file the client could not have written is reported once and kept for the user under
// another name; it never restores anything and blocks no later connection.
void ProxyRecoveryTest::damagedFileIsSetAsideOnce()
{
    QFETCH(QByteArray, content);

    QVERIFY(writeSystemProxy(appliedSnapshot()));
    QVERIFY(writeFile(m_path, content));

    ProxyRecovery recovery(m_path);
    QString message;
    QVERIFY(!recovery.recoverStale(&message));
    QCOMPARE(message, QStringLiteral("Invalid proxy recovery file"));
    QVERIFY(!QFileInfo::exists(m_path));
    const QStringList copies = damagedCopies();
    QCOMPARE(copies.size(), 1);
    QFile copy(QFileInfo(m_path).absoluteDir().filePath(copies.first()));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), content);
    QCOMPARE(currentSettings(), appliedSnapshot());
    const QList<QJsonObject> events = newEvents();
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].value("event").toString(), QStringLiteral("system_proxy_recovery_damaged"));
    QCOMPARE(events[0].value("kept_as").toString(), copy.fileName());

    QVERIFY(recovery.recoverStale(&message));
    QVERIFY(newEvents().isEmpty());
    QVERIFY2(recovery.applySystemProxy(kPort + 1, &message), qPrintable(message));
    QCOMPARE(currentSettings(), appliedSnapshot(kPort + 1));
    QVERIFY(recovery.releaseSystemProxy());
    QCOMPARE(damagedCopies(), copies);
}

void ProxyRecoveryTest::earlierRecordWithAnyAddressRestores_data()
{
    QTest::addColumn<bool>("kde");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QStringList>("restoredEntries");
    QTest::newRow("kde: = in the short form")
        << true << "u:p=w@proxy.example:3128"
        << QStringList{"[Proxy Settings] httpProxy=http://u:p=w@proxy.example 3128",
                       "[Proxy Settings] httpsProxy=http://u:p=w@proxy.example 3128"};
    QTest::newRow("kde: ; inside an address")
        << true << "http=proxy.example:3128;ftp=f;x:21"
        << QStringList{"[Proxy Settings] httpProxy=http://proxy.example 3128", "[Proxy Settings] ftpProxy=http://f;x 21"};
    QTest::newRow("gnome: = in the short form")
        << false << "u:p=w@proxy.example:3128"
        << QStringList{"org.gnome.system.proxy.http host 'u:p=w@proxy.example'",
                       "org.gnome.system.proxy.https host 'u:p=w@proxy.example'"};
}

// A recovery file of an earlier version, whose reader already wrote such addresses down,
// puts them back instead of failing at every later start.
void ProxyRecoveryTest::earlierRecordWithAnyAddressRestores()
{
    QFETCH(bool, kde);
    QFETCH(QString, server);
    QFETCH(QStringList, restoredEntries);
    useKdeProxySettings(kde);
    const auto backToGnome = qScopeGuard([this] {
        useKdeProxySettings(false);
        QFile::remove(kioslavercPath(m_home.path()));
    });
    QVERIFY(writeSystemProxy(appliedSnapshot()));
    const QJsonObject original{{"flags", 3}, {"server", server}, {"bypass", ""}, {"pac", ""}};
    QVERIFY(writeFile(m_path, QJsonDocument(recoveryRecord(original, 1, "gone")).toJson()));

    ProxyRecovery recovery(m_path);
    QString error;
    QVERIFY2(recovery.recoverStale(&error), qPrintable(error));
    QVERIFY(!QFileInfo::exists(m_path));
    QCOMPARE(currentSettings(), original);
    const QStringList contents = kde ? listKioslaveSettings(m_home.path())
                                     : listProxySettings(proxySettingsEnvironment(m_home.path()));
    for (const QString &entry : restoredEntries)
        QVERIFY2(contents.contains(entry), qPrintable(entry));
}

void ProxyRecoveryTest::recordWithoutStoreRestoresWhereApplied_data()
{
    QTest::addColumn<bool>("kdeDesktop");
    QTest::addColumn<bool>("gnomeApplied");
    QTest::addColumn<bool>("kdeApplied");
    for (const bool kdeDesktop : {false, true}) {
        const char *desktop = kdeDesktop ? "kde desktop" : "gnome desktop";
        QTest::addRow("%s, applied in gnome", desktop) << kdeDesktop << true << false;
        QTest::addRow("%s, applied in kde", desktop) << kdeDesktop << false << true;
        QTest::addRow("%s, applied in both", desktop) << kdeDesktop << true << true;
        QTest::addRow("%s, applied in neither", desktop) << kdeDesktop << false << false;
    }
}

// An earlier version recorded no store; the desktop may have changed since. Every store
// that still holds the applied proxy gets the original back, and no other.
void ProxyRecoveryTest::recordWithoutStoreRestoresWhereApplied()
{
    QFETCH(bool, kdeDesktop);
    QFETCH(bool, gnomeApplied);
    QFETCH(bool, kdeApplied);
    const auto backToGnome = qScopeGuard([this] {
        useKdeProxySettings(false);
        QFile::remove(kioslavercPath(m_home.path()));
    });
    const QJsonObject original{{"flags", 3}, {"server", "user.example:3128"}, {"bypass", "intranet.example"},
                               {"pac", ""}};
    const QJsonObject other{{"flags", 1}, {"server", ""}, {"bypass", "other.example"}, {"pac", ""}};
    QVERIFY(writeSystemProxy("gnome", gnomeApplied ? appliedSnapshot() : other));
    QVERIFY(writeSystemProxy("kde", kdeApplied ? appliedSnapshot() : other));
    QVERIFY(writeFile(m_path, QJsonDocument(recoveryRecord(original, 1, "gone")).toJson()));
    useKdeProxySettings(kdeDesktop);

    ProxyRecovery recovery(m_path);
    QString error;
    QVERIFY2(recovery.recoverStale(&error), qPrintable(error));
    QVERIFY(!QFileInfo::exists(m_path));
    for (const auto &[store, applied] : {std::pair<QString, bool>{"gnome", gnomeApplied}, {"kde", kdeApplied}}) {
        QJsonObject settings;
        QVERIFY(readSystemProxy(store, &settings));
        QCOMPARE(settings, applied ? original : other);
    }
    const QList<QJsonObject> events = newEvents();
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].value("restored").toBool(), gnomeApplied || kdeApplied);
}

// A watcher finishes a crashed client's recovery while a new client applies: the new
// client either is told to wait, or owns a record and a proxy that stay in place.
void ProxyRecoveryTest::staleRecoveryLeavesANewOwnerAlone()
{
    const QJsonObject original = currentSettings();
    QVERIFY(writeSystemProxy(appliedSnapshot()));
    QJsonObject stale = recoveryRecord(original, 1, "gone");
    stale.insert("store", "gnome");
    QVERIFY(writeFile(m_path, QJsonDocument(stale).toJson()));

    ProxyRecovery newcomer(m_path);
    bool stepped = false;
    bool newcomerApplied = false;
    QString newcomerError;
    ProxyRecovery::setStaleRecordHook([&] {
        if (stepped)
            return;
        stepped = true;
        newcomerApplied = newcomer.applySystemProxy(kPort, &newcomerError);
    });
    const auto noHook = qScopeGuard([] { ProxyRecovery::setStaleRecordHook(nullptr); });

    ProxyRecovery watcher(m_path);
    QString error;
    QVERIFY2(watcher.recoverStale(&error), qPrintable(error));
    QVERIFY(stepped);
    const qint64 pid = QCoreApplication::applicationPid();
    const auto recordOwner = [this] {
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly))
            return -1.0;
        return QJsonDocument::fromJson(file.readAll()).object().value("owner_pid").toDouble();
    };
    if (newcomerApplied) {
        QCOMPARE(recordOwner(), double(pid));
        QCOMPARE(currentSettings(), appliedSnapshot());
    } else {
        QCOMPARE(newcomerError, QStringLiteral("Another Brallenvox process is putting the system proxy back"));
        QVERIFY(!newcomer.isOwned());
        QCOMPARE(currentSettings(), original);
        QVERIFY2(newcomer.applySystemProxy(kPort, &error), qPrintable(error));
        QCOMPARE(recordOwner(), double(pid));
    }
    QVERIFY2(newcomer.releaseSystemProxy(&error), qPrintable(error));
    QCOMPARE(currentSettings(), original);
    QCOMPARE(QDir(QFileInfo(m_path).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void ProxyRecoveryTest::recoveryLeftPartWay_data()
{
    QTest::addColumn<bool>("claimantAlive");
    QTest::newRow("by a run that still works on it") << true;
    QTest::newRow("by a run that died") << false;
}

// A record another run took aside to act on: while that run lives nobody else acts, not
// even on a record at the usual place; once it died, the next recovery finishes its work.
void ProxyRecoveryTest::recoveryLeftPartWay()
{
    QFETCH(bool, claimantAlive);
    const QJsonObject original = currentSettings();
    QVERIFY(writeSystemProxy(appliedSnapshot()));
    QProcess claimant;
    claimant.start("sleep", {"300"});
    QVERIFY(claimant.waitForStarted());
    const qint64 claimantPid = claimant.processId();
    const QString claim = m_path + QStringLiteral(".recovering-%1.1-%2").arg(claimantPid).arg(processStartStamp(claimantPid));
    if (!claimantAlive) {
        claimant.kill();
        QVERIFY(claimant.waitForFinished());
    }
    QJsonObject record = recoveryRecord(original, 1, "gone");
    record.insert("store", "gnome");
    QVERIFY(writeFile(claim, QJsonDocument(record).toJson()));
    QVERIFY(writeFile(m_path, QJsonDocument(record).toJson()));

    ProxyRecovery recovery(m_path);
    QString error;
    QCOMPARE(recovery.recoverStale(&error), !claimantAlive);
    if (claimantAlive) {
        QCOMPARE(error, QStringLiteral("Another Brallenvox process is putting the system proxy back"));
        QVERIFY(QFileInfo::exists(claim));
        QVERIFY(QFileInfo::exists(m_path));
        QCOMPARE(currentSettings(), appliedSnapshot());
        QVERIFY(!recovery.applySystemProxy(kPort, &error));
        QVERIFY(!recovery.isOwned());
        return;
    }
    // The record at the usual place is looked at afterwards, as it may be a newer one.
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(!QFileInfo::exists(claim));
    QVERIFY(!QFileInfo::exists(m_path));
    QCOMPARE(currentSettings(), original);
}

QTEST_GUILESS_MAIN(ProxyRecoveryTest)
#include "tst_proxyrecovery.moc"
