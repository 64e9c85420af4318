/*
 * Runs UpdateChecker against two local servers that are started once per run: a demo service
 * process, whose behaviour is set through JSON switches and which records every request, and a
 * canned HTTP server, which replays queued answers and records what it receives. Each test builds
 * a checker from a list of source URLs and a deadline, runs a check, and compares the UpdateResult
 * carried by the completed signal with exact messages, states and download addresses. init puts
 * the session and every demo switch back to a neutral value before each test, so no setting leaks
 * from one test into the next. eventsTraceTheCheck reads back the event log that initTestCase
 * opens.
 */
#include "service/updatechecker.h"

#include "cannedhttpserver.h"
#include "demoserviceprocess.h"
#include "log/eventlog.h"
#include "service/apiformat.h"
#include "service/entrydocument.h"
#include "service/session.h"
#include "support/eventlogreader.h"
#include "support/httpsresponder.h"
#include "support/testcertificates.h"
#include "support/testenvironment.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

namespace {

// Entry document path on the demo service. demoEntryRequests counts requests by this exact path,
// and the path_delays, fail_paths and redirect settings are keyed on it.
const QString kEntryPath = QStringLiteral("/7kglwio6/v6.html");
const QString kCurrent = QStringLiteral("6.2.1");
// Expected failure messages, compared verbatim with UpdateResult::message. Any change of wording
// in the checker has to be repeated here.
const QString kUnreachable = QStringLiteral("无法连接更新服务器，请检查网络后重试。");
const QString kTooLarge = QStringLiteral("无法检查更新：服务器返回的信息过大。");
const QString kTimedOut = QStringLiteral("检查更新超时，请稍后重试。");
const QString kBadEntry = QStringLiteral("无法检查更新：更新入口地址无效。");
const QString kNoEntry = QStringLiteral("无法检查更新：没有可用的更新入口。");
const QString kUnreadable = QStringLiteral("无法确认更新：服务器返回的版本信息缺失或格式不正确。请稍后重试。");

// Builds an unscrambled compact document holding only the two keys the checker reads. The canned
// server serves it as is, and bodyOfExactlyTheLimitIsRead pads it to the body limit.
QByteArray documentJson(const QString &version, const QString &downloadUrl)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("windows_client_ver"), version},
                                     {QStringLiteral("windows_client_download_url"), downloadUrl}})
        .toJson(QJsonDocument::Compact);
}

// One check from start to its completed(); a default result with message "(none)" when
// none or more than one arrives.
UpdateResult runCheck(UpdateChecker &checker, const QString &version = kCurrent)
{
    // The spy exists before start, so a completion emitted synchronously inside start is still
    // recorded.
    QSignalSpy completed(&checker, &UpdateChecker::completed);
    checker.start(version);
    // A check without any source completes at once.
    if (completed.isEmpty())
        completed.wait(20000);
    // Two emissions land here as well. The "(none)" result then fails any comparison with a real
    // message, instead of quietly using the first of the two.
    if (completed.size() != 1) {
        UpdateResult none;
        none.message = QStringLiteral("(none)");
        return none;
    }
    return completed.first().at(0).value<UpdateResult>();
}

// Each call builds a fresh checker, so nothing carries over between checks in one test. The 10000
// ms default matches the checker default confirmed in sourcesAreDistinctAndAtMostThree.
UpdateResult check(const QStringList &urls, int timeoutMs = 10000)
{
    UpdateChecker checker({urls, timeoutMs});
    return runCheck(checker);
}

// A listener that only counts the connections made to it, standing in for a proxy.
class CountingListener : public QTcpServer
{
public:
    // Compared before and after the checker runs; any increase means a connection went through the
    // fake proxy.
    int connections = 0;

protected:
    // Each accepted socket is kept, parented to the listener, and never answered. The connection
    // stays open until the listener is destroyed, which is why the ordinary request in the proxy
    // test has to be aborted.
    void incomingConnection(qintptr descriptor) override
    {
        ++connections;
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
    }
};

} // namespace

// All test functions share these members. The servers and log directory are set up once in
// initTestCase, and requests recorded by both servers pile up over the whole run.
class UpdateCheckerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void versionOutcomes_data();
    void versionOutcomes();
    void singleSourceFailures_data();
    void singleSourceFailures();
    void bodyOfExactlyTheLimitIsRead();
    void requestCarriesSignatureAndCacheBreaker();
    void goesDirectWhateverTheApplicationProxy();
    void sourcesAreDistinctAndAtMostThree();
    void unusableSourceFallsThroughToTheNext();
    void lastFailureIsWhatTheUserSees();
    void redirectsAreFollowedButNeverToPlainHttp();
    void secondStartWhileRunningChangesNothing();
    void destructionEndsTheCheckSilently();
    void eventsTraceTheCheck();

private:
    // The demo service picks its base URL when it starts, so the entry URL is built on demand
    // rather than fixed.
    QString entryUrl() const { return m_demo.baseUrl() + kEntryPath; }
    bool demoSwitches(const QJsonObject &switches) { return m_demo.control(switches); }
    // Counts every request the demo service has recorded for kEntryPath since it started. Callers
    // take differences around the code they test.
    int demoEntryRequests();

    // Temporary home for isolated user directories and the log directory; it is removed when the
    // test object goes away.
    QTemporaryDir m_home;
    QString m_logDirectory;
    DemoServiceProcess m_demo;
    // Requests pile up across tests, so tests either take differences of counts or use a path that
    // only they enqueue.
    CannedHttpServer m_canned;
};

void UpdateCheckerTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    m_logDirectory = m_home.path() + QStringLiteral("/logs");
    // The log is opened once for the whole run. eventsTraceTheCheck skips everything logged before
    // it starts.
    QVERIFY(initEventLog(m_logDirectory));
    QString error;
    QVERIFY2(m_demo.start({}, &error), qPrintable(error));
    QVERIFY(m_canned.start());
}

void UpdateCheckerTest::init()
{
    // Clears a token that requestCarriesSignatureAndCacheBreaker sets, so later checks start
    // unsigned.
    resetSession();
    // Neutral values for every switch the tests use: no version or download address, no body
    // padding, no redirect, no forced failure status and no delays.
    QVERIFY(demoSwitches({{QStringLiteral("client_version"), QJsonValue::Null},
                          {QStringLiteral("download_url"), QJsonValue::Null},
                          {QStringLiteral("entry_body_bytes"), 0},
                          {QStringLiteral("entry_redirect"), QJsonValue::Null},
                          {QStringLiteral("fail_status"), 0},
                          {QStringLiteral("path_delays"), QJsonObject()}}));
}

int UpdateCheckerTest::demoEntryRequests()
{
    // Adds the bool result of each path comparison, which counts as 0 or 1.
    int count = 0;
    for (const QJsonValue &request : m_demo.state().value(QStringLiteral("requests")).toArray())
        count += request.toObject().value(QStringLiteral("path")).toString() == kEntryPath;
    return count;
}

void UpdateCheckerTest::versionOutcomes_data()
{
    // The state column uses the values these tables expect: 2 for a newer version with a usable
    // page, 1 for no update needed, and 0 when no usable decision could be made.
    QTest::addColumn<QString>("advertised");
    QTest::addColumn<QString>("downloadUrl");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("expectedDownloadUrl");
    QTest::addColumn<QString>("message");

    QTest::newRow("newer with a download page")
        << "7.0.0" << "{base}/download" << 2 << "{base}/download"
        << QStringLiteral("发现新版本 7.0.0，当前版本为 6.2.1。点击“前往下载”在浏览器中下载。");
    QTest::newRow("same version") << "6.2.1" << "{base}/download" << 1 << ""
                                  << QStringLiteral("当前版本 6.2.1，无需更新。");
    // A newer version whose address is not a web address gives state 0 with an empty download URL,
    // not state 2.
    QTest::newRow("newer without a usable page")
        << "7.0.0" << "ftp://files.example/client.exe" << 0 << ""
        << QStringLiteral("发现新版本 7.0.0，但服务器尚未提供有效的下载地址。请稍后重试。");
    // An empty advertised version gives the unreadable-version message, even though a valid
    // download page is published.
    QTest::newRow("no version") << "" << "{base}/download" << 0 << "" << kUnreadable;
}

void UpdateCheckerTest::versionOutcomes()
{
    QFETCH(QString, advertised);
    QFETCH(QString, downloadUrl);
    QFETCH(int, state);
    QFETCH(QString, expectedDownloadUrl);
    QFETCH(QString, message);

    // The demo service publishes the scrambled document, as the website does.
    QVERIFY(demoSwitches({{QStringLiteral("client_version"), advertised},
                          {QStringLiteral("download_url"), downloadUrl}}));
    const UpdateResult result = check({entryUrl()});
    QCOMPARE(result.message, message);
    QCOMPARE(result.state, state);
    // "{base}" stands for the demo base URL, which is only known at run time. Rows that expect an
    // empty address are left unchanged by the replace.
    QCOMPARE(result.downloadUrl, QString(expectedDownloadUrl).replace(QStringLiteral("{base}"), m_demo.baseUrl()));
}

void UpdateCheckerTest::singleSourceFailures_data()
{
    QTest::addColumn<QJsonObject>("switches");
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QString>("message");

    const QJsonObject none;
    // fail_paths limits the forced 500 to the entry path, so other demo paths still answer
    // normally.
    QTest::newRow("HTTP 500") << QJsonObject{{QStringLiteral("fail_status"), 500},
                                             {QStringLiteral("fail_paths"), QJsonArray{kEntryPath}}}
                              << "{entry}" << 10000 << kUnreachable;
    QTest::newRow("HTTP 404") << none << "{base}/missing.html" << 10000 << kUnreachable;
    // A valid, matching version is published, so the body size is the only reason left to fail.
    QTest::newRow("one byte above the limit")
        << QJsonObject{{QStringLiteral("client_version"), QStringLiteral("6.2.1")},
                       {QStringLiteral("entry_body_bytes"), UpdateChecker::kMaxBodyBytes + 1}}
        << "{entry}" << 10000 << kTooLarge;
    QTest::newRow("far above the limit")
        << QJsonObject{{QStringLiteral("entry_body_bytes"), 8 * UpdateChecker::kMaxBodyBytes}}
        << "{entry}" << 10000 << kTooLarge;
    // A 3000 ms delay against a 300 ms deadline forces the timeout message.
    QTest::newRow("deadline passed")
        << QJsonObject{{QStringLiteral("path_delays"), QJsonObject{{kEntryPath, 3000}}}} << "{entry}" << 300
        << kTimedOut;
    // freeLocalPort supplies a port with no listener behind it, so the connection itself fails.
    QTest::newRow("nothing listens") << none << QStringLiteral("http://127.0.0.1:%1/x").arg(freeLocalPort())
                                     << 10000 << kUnreachable;
    // The ftp scheme and a user name in the address both give kBadEntry. An empty URL, turned into
    // an empty list below, gives kNoEntry instead.
    QTest::newRow("not a web address") << none << "ftp://127.0.0.1/7kglwio6/v6.html" << 10000 << kBadEntry;
    QTest::newRow("user name in the address") << none << "http://user@127.0.0.1/x" << 10000 << kBadEntry;
    QTest::newRow("no address at all") << none << "" << 10000 << kNoEntry;
    // The download page answers successfully but is no entry document, so the version is
    // unreadable rather than unreachable.
    QTest::newRow("page that is no document") << none << "{base}/download" << 10000 << kUnreadable;
}

void UpdateCheckerTest::singleSourceFailures()
{
    QFETCH(QJsonObject, switches);
    QFETCH(QString, url);
    QFETCH(int, timeoutMs);
    QFETCH(QString, message);

    QVERIFY(demoSwitches(switches));
    url.replace(QStringLiteral("{entry}"), entryUrl()).replace(QStringLiteral("{base}"), m_demo.baseUrl());
    // An empty string becomes an empty source list, not a list holding one empty string. That
    // difference is what the "no address at all" row relies on.
    const UpdateResult result = check(url.isEmpty() ? QStringList() : QStringList{url}, timeoutMs);
    QCOMPARE(result.message, message);
    QCOMPARE(result.state, 0);
    // Every failure row, whatever its cause, ends with state 0 and no download address.
    QVERIFY(result.downloadUrl.isEmpty());
}

void UpdateCheckerTest::bodyOfExactlyTheLimitIsRead()
{
    // A body of exactly kMaxBodyBytes must still be read; the row with one byte more is rejected.
    QVERIFY(demoSwitches({{QStringLiteral("client_version"), QStringLiteral("6.2.1")},
                          {QStringLiteral("entry_body_bytes"), UpdateChecker::kMaxBodyBytes}}));
    const UpdateResult result = check({entryUrl()});
    QCOMPARE(result.message, QStringLiteral("当前版本 6.2.1，无需更新。"));
    QCOMPARE(result.state, 1);

    // The decoder draws the same line on its own.
    QByteArray body = documentJson(QStringLiteral("7.0.0"), QStringLiteral("https://example.com/d"));
    // Pads with spaces up to exactly kMaxBodyBytes. If the JSON were 80 bytes, kMaxBodyBytes - 80
    // spaces would be added. Trailing spaces are still valid JSON, so only the length differs from
    // the bare document.
    body.append(QByteArray(int(UpdateChecker::kMaxBodyBytes) - body.size(), ' '));
    QCOMPARE(decodeUpdateDocument(body).value(QStringLiteral("windows_client_ver")).toString(), QStringLiteral("7.0.0"));
    // One more byte makes it kMaxBodyBytes + 1, and the decoder then returns an empty object
    // instead of the document.
    QVERIFY(decodeUpdateDocument(body + ' ').isEmpty());
}

void UpdateCheckerTest::requestCarriesSignatureAndCacheBreaker()
{
    // A signed-in session must not lend its token to update checks.
    setToken(QStringLiteral("session-token-value"));
    const QString path = QStringLiteral("/signed/7kglwio6/v6.html");
    m_canned.enqueue(path, CannedAnswer::json(documentJson(QStringLiteral("6.2.1"), QString())));
    // Timestamps taken around the check bound the cache-breaking value. It is compared in
    // milliseconds since the epoch.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // The existing "site=a" query item must survive when the cache-breaking item is added.
    QCOMPARE(check({m_canned.url(path + QStringLiteral("?site=a"))}).state, 1);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    const QList<RecordedRequest> requests = m_canned.requestsFor(path);
    QCOMPARE(requests.size(), 1);
    const RecordedRequest request = requests.first();
    QCOMPARE(request.method, QByteArray("GET"));
    const QUrlQuery query(QUrl(QString::fromLatin1(request.target)));
    QCOMPARE(query.queryItemValue(QStringLiteral("site")), QStringLiteral("a"));
    // toLongLong gives 0 for a missing item, which falls outside the range and fails the check.
    const qint64 stamp = query.queryItemValue(QStringLiteral("_brallenvox_update")).toLongLong();
    QVERIFY2(stamp >= before && stamp <= after, request.target.constData());

    QCOMPARE(request.headers.value("cache-control"), QByteArray("no-cache, no-store"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(request.headers.value("user-agent"),
             QByteArray("Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
                        "Chrome/67.0.3396.99 Safari/537.36"));
    QVERIFY(!request.headers.contains("authorization"));
    const QByteArray sign = request.headers.value("sign");
    // The signature is computed from whole seconds. A check that crosses a second boundary has two
    // valid values: before 1999 ms gives second 1, after 2001 ms gives second 2, and either one
    // passes.
    QVERIFY2(sign == requestSignature(before / 1000) || sign == requestSignature(after / 1000), sign.constData());

    // The demo service checks the same signature with its own code.
    QCOMPARE(check({entryUrl()}).state, 1);
    // Looks only at the latest request the demo service recorded, which belongs to the check just
    // run.
    const QJsonObject seen = m_demo.state().value(QStringLiteral("requests")).toArray().last().toObject();
    QCOMPARE(seen.value(QStringLiteral("path")).toString(), kEntryPath);
    QVERIFY(seen.value(QStringLiteral("query")).toString().startsWith(QStringLiteral("_brallenvox_update=")));
    // An empty string here means the demo service saw no authorization value.
    QCOMPARE(seen.value(QStringLiteral("authorization")).toString(), QString());
}

void UpdateCheckerTest::goesDirectWhateverTheApplicationProxy()
{
    CountingListener proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.serverPort()));
    // The destructor restores NoProxy on every way out of the test, including early returns from
    // failed QVERIFY or QCOMPARE. Without it, later tests would keep routing through a listener
    // that has been destroyed.
    struct RestoreProxy {
        ~RestoreProxy() { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); }
    } restore;

    // Qt never proxies loopback addresses, so the source is a name that only a proxy
    // could look up. An ordinary request hands it to the proxy...
    const QString source = QStringLiteral("http://updates.brallenvox.invalid/7kglwio6/v6.html");
    QNetworkAccessManager ordinary;
    // The reply is declared after its manager, so it is destroyed first.
    std::unique_ptr<QNetworkReply> reply(ordinary.get(QNetworkRequest(QUrl(source))));
    QTRY_VERIFY(proxy.connections > 0);
    // The listener never answers, so the request is aborted once the connection has been counted.
    reply->abort();
    const int throughProxy = proxy.connections;

    // ...the checker looks the name up itself, fails, and never asks the proxy.
    QCOMPARE(check({source}).message, kUnreachable);
    // An unchanged count shows the checker opened no connection to the proxy.
    QCOMPARE(proxy.connections, throughProxy);
}

void UpdateCheckerTest::sourcesAreDistinctAndAtMostThree()
{
    const QString a = m_canned.url(QStringLiteral("/a"));
    const QString b = m_canned.url(QStringLiteral("/b"));
    const QString c = m_canned.url(QStringLiteral("/c"));
    const QString d = m_canned.url(QStringLiteral("/d"));
    // Duplicates are dropped with the first occurrence kept, then the list is cut to three: a, a,
    // b, a, c, d becomes a, b, c, and d is lost.
    UpdateChecker checker({{a, a, b, a, c, d}, 10000});
    QCOMPARE(checker.sourceUrls(), (QStringList{a, b, c}));
    QCOMPARE(UpdateChecker({{a, a, a}, 10000}).sourceUrls(), QStringList{a});

    // Every source fails (404), each is asked once, and the fourth never.
    const int before = m_canned.requests().size();
    QCOMPARE(runCheck(checker).message, kUnreachable);
    // Exactly three new requests means one per kept source, with no retries.
    QCOMPARE(m_canned.requests().size() - before, 3);
    QCOMPARE(m_canned.requestsFor(QStringLiteral("/a")).size(), 1);
    QCOMPARE(m_canned.requestsFor(QStringLiteral("/d")).size(), 0);

    // Deadlines below 2 ms become 1 ms; the default is ten seconds.
    QCOMPARE(UpdateChecker({{a}, -5}).timeoutMs(), 1);
    QCOMPARE(UpdateChecker(UpdateCheckerConfig{{a}}).timeoutMs(), 10000);
}

void UpdateCheckerTest::unusableSourceFallsThroughToTheNext()
{
    const QString path = QStringLiteral("/ftp-only/7kglwio6/v6.html");
    m_canned.enqueue(path, CannedAnswer::json(documentJson(QStringLiteral("7.0.0"), QStringLiteral("ftp://x/c.exe"))));
    QVERIFY(demoSwitches({{QStringLiteral("client_version"), QStringLiteral("7.0.1")}}));
    const UpdateResult result = check({m_canned.url(path), QStringLiteral("mailto:x@example.com"), entryUrl()});
    QCOMPARE(result.state, 2);
    // 7.0.1 can only come from the demo service, since the canned document says 7.0.0.
    QCOMPARE(result.advertisedVersion, QStringLiteral("7.0.1"));
    QCOMPARE(result.downloadUrl, m_demo.baseUrl() + QStringLiteral("/download"));
}

void UpdateCheckerTest::lastFailureIsWhatTheUserSees()
{
    const QString path = QStringLiteral("/wrapped/7kglwio6/v6.html");
    // A scrambled document inside a JSON "message" is read like a bare one.
    const QString scrambled = encodeEntryDocument(
        QJsonObject{{QStringLiteral("windows_client_ver"), QStringLiteral("8.0.0")},
                    {QStringLiteral("windows_client_download_url"), QStringLiteral("http://u:p@example.com/")}});
    m_canned.enqueue(path, CannedAnswer::json(QJsonDocument(QJsonObject{{QStringLiteral("message"), scrambled}})
                                                  .toJson(QJsonDocument::Compact)));
    const UpdateResult result =
        check({QStringLiteral("http://127.0.0.1:%1/").arg(freeLocalPort()), m_canned.url(path)});
    QCOMPARE(result.message, QStringLiteral("发现新版本 8.0.0，但服务器尚未提供有效的下载地址。请稍后重试。"));
    QCOMPARE(result.state, 0);
}

void UpdateCheckerTest::redirectsAreFollowedButNeverToPlainHttp()
{
    // http to http: followed.
    const QString path = QStringLiteral("/moved/7kglwio6/v6.html");
    m_canned.enqueue(path, CannedAnswer::json(documentJson(QStringLiteral("6.2.1"), QString())));
    QVERIFY(demoSwitches({{QStringLiteral("entry_redirect"), m_canned.url(path)}}));
    QCOMPARE(check({entryUrl()}).state, 1);
    QCOMPARE(m_canned.requestsFor(path).size(), 1);
    // Switched off at once, so the demo entry path answers directly again for the rest of the
    // test.
    QVERIFY(demoSwitches({{QStringLiteral("entry_redirect"), QJsonValue::Null}}));

    // https to http: refused before the plain address is asked.
    QTemporaryDir certificateDirectory;
    TestCertificates certificates;
    QString error;
    // The CA is trusted in Qt, so the TLS connection succeeds. The refusal that follows is then
    // caused by the plain http target, not by the certificate.
    QVERIFY2(certificates.create(certificateDirectory.path(), {QStringLiteral("localhost")}, &error), qPrintable(error));
    TestCertificates::trustInQt(certificates.caCertificatePath());
    HttpsResponder https;
    QVERIFY2(https.start(certificates, &error), qPrintable(error));
    https.setRedirect(kEntryPath, entryUrl().toLatin1());
    const int before = demoEntryRequests();
    // The HTTPS entry redirects to the demo's plain http entry URL.
    const UpdateResult result = check({https.url(kEntryPath).toString()});
    QCOMPARE(https.requestCount(kEntryPath), 1);
    QCOMPARE(result.message, kUnreachable);
    // An unchanged demo count shows the plain http address was never requested.
    QCOMPARE(demoEntryRequests(), before);
}

void UpdateCheckerTest::secondStartWhileRunningChangesNothing()
{
    // A 300 ms delay keeps the first check running while the second start is made.
    QVERIFY(demoSwitches({{QStringLiteral("path_delays"), QJsonObject{{kEntryPath, 300}}}}));
    const int before = demoEntryRequests();
    UpdateChecker checker({{entryUrl()}, 10000});
    QSignalSpy completed(&checker, &UpdateChecker::completed);
    checker.start(kCurrent);
    QVERIFY(checker.isRunning());
    // Had this start taken effect, current version 1.0.0 would produce a newer-version message
    // instead of the up-to-date one.
    checker.start(QStringLiteral("1.0.0"));
    QVERIFY(completed.wait(10000));
    QCOMPARE(completed.first().at(0).value<UpdateResult>().message, QStringLiteral("当前版本 6.2.1，无需更新。"));
    QVERIFY(!checker.isRunning());

    // A later start runs a new check; had the ignored start done anything, it would show
    // up as a third answer or request by now.
    checker.start(QStringLiteral("6.0.0"));
    QTRY_COMPARE_WITH_TIMEOUT(completed.size(), 2, 10000);
    QCOMPARE(completed.at(1).at(0).value<UpdateResult>().state, 2);
    // Checked again after the wait, to catch an extra emission coming from the ignored start.
    QCOMPARE(completed.size(), 2);
    QCOMPARE(demoEntryRequests() - before, 2);
}

void UpdateCheckerTest::destructionEndsTheCheckSilently()
{
    const QString path = QStringLiteral("/stalled/7kglwio6/v6.html");
    // The stalled answer keeps the first source open, so the checker is destroyed while that
    // request is in flight.
    m_canned.enqueue(path, CannedAnswer::stall());
    auto checker = std::make_unique<UpdateChecker>(UpdateCheckerConfig{{m_canned.url(path), entryUrl()}, 10000});
    QSignalSpy completed(checker.get(), &UpdateChecker::completed);
    checker->start(kCurrent);
    QTRY_COMPARE(m_canned.requestsFor(path).size(), 1);
    const int before = demoEntryRequests();
    checker.reset();
    // Destroying the checker emits no completed signal.
    QCOMPARE(completed.size(), 0);
    // Lets queued work run. An unchanged count then shows the second source was never asked after
    // destruction.
    QCoreApplication::processEvents();
    QCOMPARE(demoEntryRequests(), before);
}

void UpdateCheckerTest::eventsTraceTheCheck()
{
    const qsizetype already = readEvents(m_logDirectory).size();
    QVERIFY(demoSwitches({{QStringLiteral("path_delays"), QJsonObject{{kEntryPath, 2000}}}}));
    // A 100 ms deadline against a 2000 ms delay makes the first check time out.
    UpdateChecker slow({{entryUrl()}, 100});
    QCOMPARE(runCheck(slow).message, kTimedOut);
    QVERIFY(demoSwitches({{QStringLiteral("path_delays"), QJsonObject()},
                          {QStringLiteral("client_version"), QStringLiteral("06.3.00")}}));
    // /gone is never enqueued and answers 404, so the demo entry is reached as the second source.
    UpdateChecker checker({{m_canned.url(QStringLiteral("/gone")), entryUrl()}, 10000});
    QCOMPARE(runCheck(checker).state, 2);

    const QList<QJsonObject> events = readEvents(m_logDirectory).mid(int(already));
    // Checks the sequence with the generic http_request events left out. The first check logs one
    // source result; the second logs two, the 404 and then the success.
    QCOMPARE(eventNames(events, {QStringLiteral("http_request_started"), QStringLiteral("http_request_finished")}),
             (QStringList{QStringLiteral("update_check_started"), QStringLiteral("update_source_result"),
                          QStringLiteral("update_check_completed"), QStringLiteral("update_check_started"),
                          QStringLiteral("update_source_result"), QStringLiteral("update_source_result"),
                          QStringLiteral("update_check_completed")}));
    const QList<QJsonObject> sources = eventsNamed(events, QStringLiteral("update_source_result"));
    // A source cut off by the deadline is logged with the timeout flag, no HTTP status and an
    // operation-cancelled network error.
    QCOMPARE(sources.at(0).value(QStringLiteral("timeout")).toBool(), true);
    QCOMPARE(sources.at(0).value(QStringLiteral("http_status")).toInt(), 0);
    QCOMPARE(sources.at(0).value(QStringLiteral("network_error")).toInt(), int(QNetworkReply::OperationCanceledError));
    QCOMPARE(sources.at(1).value(QStringLiteral("host")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(sources.at(1).value(QStringLiteral("path")).toString(), QStringLiteral("/gone"));
    QCOMPARE(sources.at(1).value(QStringLiteral("http_status")).toInt(), 404);
    QCOMPARE(sources.at(1).value(QStringLiteral("timeout")).toBool(), false);
    QCOMPARE(sources.at(2).value(QStringLiteral("path")).toString(), kEntryPath);
    QCOMPARE(sources.at(2).value(QStringLiteral("http_status")).toInt(), 200);
    QCOMPARE(sources.at(2).value(QStringLiteral("network_error")).toInt(), 0);

    const QList<QJsonObject> started = eventsNamed(events, QStringLiteral("update_check_started"));
    // runCheck passes kCurrent by default, so both start and completion events record it.
    QCOMPARE(started.last().value(QStringLiteral("current_version")).toString(), kCurrent);
    const QJsonObject done = eventsNamed(events, QStringLiteral("update_check_completed")).last();
    QCOMPARE(done.value(QStringLiteral("state")).toInt(), 2);
    QCOMPARE(done.value(QStringLiteral("current_version")).toString(), kCurrent);
    QCOMPARE(done.value(QStringLiteral("advertised_version")).toString(), QStringLiteral("6.3.0"));
}

QTEST_GUILESS_MAIN(UpdateCheckerTest)
#include "tst_updatechecker.moc"
