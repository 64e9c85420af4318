/*
 * Table tests for evaluateUpdate and isWebUrl, plus a check that UpdateResult can travel through a
 * queued signal. evaluateUpdate turns a current version and a decoded entry document into a state,
 * the advertised version, a download address and a user message. The rows pin down the version
 * rules: three numeric groups of at most 65535, with an optional fourth group dropped and leading
 * zeros removed. Other rows settle which addresses count as web URLs and when a newer version is
 * reported without a usable download address.
 */
#include "service/updateevaluation.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Expected message templates. %1 and %2 are filled with the advertised and current versions
// through arg.
const QString kUndecided = QStringLiteral("无法确认更新：服务器返回的版本信息缺失或格式不正确。请稍后重试。");
const QString kNoAddress = QStringLiteral("发现新版本 %1，但服务器尚未提供有效的下载地址。请稍后重试。");
const QString kUpToDate = QStringLiteral("当前版本 %1，无需更新。");
const QString kNewer = QStringLiteral("发现新版本 %1，当前版本为 %2。点击“前往下载”在浏览器中下载。");
const QString kPage = QStringLiteral("https://example.org/download");

// QJsonValue::Undefined leaves a key out entirely, so rows can tell a missing key apart from a
// value of the wrong type. The extra api_gateway key shows that unrelated entries do not disturb
// evaluation.
QJsonObject document(const QJsonValue &version, const QJsonValue &url = kPage)
{
    QJsonObject entry{{QStringLiteral("api_gateway"), QStringLiteral("https://api.example.org")}};
    if (!version.isUndefined())
        entry.insert(QStringLiteral("windows_client_ver"), version);
    if (!url.isUndefined())
        entry.insert(QStringLiteral("windows_client_download_url"), url);
    return entry;
}

// Emits a result through a queued connection, which only works for registered types.
class ResultSender : public QObject
{
    Q_OBJECT
signals:
    // The argument is taken by value, so a queued delivery has to copy an UpdateResult, which
    // needs the type registered.
    void completed(UpdateResult result);
};

} // namespace

class UpdateEvaluationTest : public QObject
{
    Q_OBJECT

private slots:
    void evaluatesEntryDocument_data();
    void evaluatesEntryDocument();
    void recognisesWebUrls_data();
    void recognisesWebUrls();
    void resultTravelsThroughQueuedSignals();
};

void UpdateEvaluationTest::evaluatesEntryDocument_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QJsonObject>("entry");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("advertised");
    QTest::addColumn<QString>("downloadUrl");
    QTest::addColumn<QString>("message");

    const QString current = QStringLiteral("6.2.1");
    QTest::newRow("same version") << current << document("6.2.1") << 1 << "6.2.1" << ""
                                  << kUpToDate.arg(current);
    QTest::newRow("fourth group dropped and ignored")
        << current << document("6.2.1.9") << 1 << "6.2.1" << "" << kUpToDate.arg(current);
    QTest::newRow("older") << current << document("6.1.99") << 1 << "6.1.99" << ""
                           << kUpToDate.arg(current);
    QTest::newRow("leading zeros normalised")
        << current << document("06.2.01") << 1 << "6.2.1" << "" << kUpToDate.arg(current);
    // Groups compare as numbers: 10 is greater than 2, so 6.10.0 is newer, although comparing text
    // would put "1" before "2".
    QTest::newRow("minor compared as a number")
        << current << document("6.10.0") << 2 << "6.10.0" << kPage << kNewer.arg("6.10.0", current);
    QTest::newRow("newer patch") << current << document("6.2.2") << 2 << "6.2.2" << kPage
                                 << kNewer.arg("6.2.2", current);
    QTest::newRow("current fourth group ignored")
        << "6.2.1.7" << document("6.2.1") << 1 << "6.2.1" << "" << kUpToDate.arg("6.2.1.7");
    // The message repeats the current version exactly as passed in, spaces included, while
    // comparison uses the trimmed value.
    QTest::newRow("current passed in with spaces")
        << " 6.2.1 " << document("6.2.1") << 1 << "6.2.1" << "" << kUpToDate.arg(" 6.2.1 ");
    QTest::newRow("trimmed version and url")
        << current << document(" 6.3.0 ", "  https://example.org/download \t") << 2 << "6.3.0"
        << kPage << kNewer.arg("6.3.0", current);
    QTest::newRow("largest group") << current << document("6.2.65535") << 2 << "6.2.65535" << kPage
                                   << kNewer.arg("6.2.65535", current);

    // 65535 is the largest group accepted. One more gives state 0, and the advertised text is
    // returned unchanged.
    QTest::newRow("group above 65535") << current << document("6.2.65536") << 0 << "6.2.65536" << ""
                                       << kUndecided;
    // Six digits are rejected even though their value, 1, is in range.
    QTest::newRow("six digits") << current << document("6.2.000001") << 0 << "6.2.000001" << ""
                                << kUndecided;
    QTest::newRow("two groups") << current << document("6.2") << 0 << "6.2" << "" << kUndecided;
    QTest::newRow("five groups") << current << document("6.2.1.0.0") << 0 << "6.2.1.0.0" << ""
                                 << kUndecided;
    QTest::newRow("letters") << current << document("6.2.1-beta") << 0 << "6.2.1-beta" << ""
                             << kUndecided;
    QTest::newRow("non-ascii digits") << current << document("٦.٢.١") << 0 << "٦.٢.١" << ""
                                      << kUndecided;
    // A missing version, or one that is not a string, leaves the advertised version empty.
    QTest::newRow("missing version") << current << document(QJsonValue::Undefined) << 0 << "" << ""
                                     << kUndecided;
    QTest::newRow("version is a number") << current << document(7) << 0 << "" << "" << kUndecided;
    // An unparsable current version gives state 0 even when the advertised version is valid.
    QTest::newRow("current version unusable")
        << "dev" << document("7.0.0") << 0 << "7.0.0" << "" << kUndecided;

    // A newer version with no usable address gives state 0, an empty download URL and the
    // no-address message, whatever is wrong with the address.
    QTest::newRow("newer without url") << current << document("7.0.0", QJsonValue::Undefined) << 0
                                       << "7.0.0" << "" << kNoAddress.arg("7.0.0");
    QTest::newRow("newer with ftp url") << current << document("7.0.0", "ftp://example.org/c.zip")
                                        << 0 << "7.0.0" << "" << kNoAddress.arg("7.0.0");
    QTest::newRow("newer with user name in url")
        << current << document("7.0.0", "http://user@example.org/c.zip") << 0 << "7.0.0" << ""
        << kNoAddress.arg("7.0.0");
    QTest::newRow("newer with line feed in url")
        << current << document("7.0.0", "https://example.org/\nc.zip") << 0 << "7.0.0" << ""
        << kNoAddress.arg("7.0.0");
    QTest::newRow("newer with carriage return inside url")
        << current << document("7.0.0", "https://example.org/c\r.zip") << 0 << "7.0.0" << ""
        << kNoAddress.arg("7.0.0");
    // The address is trimmed before it is checked: a line break at its end is whitespace.
    QTest::newRow("newer with trailing line break")
        << current << document("7.0.0", "https://example.org/download\r\n") << 2 << "7.0.0"
        << kPage << kNewer.arg("7.0.0", current);
}

void UpdateEvaluationTest::evaluatesEntryDocument()
{
    QFETCH(QString, current);
    QFETCH(QJsonObject, entry);
    QFETCH(int, state);
    QFETCH(QString, advertised);
    QFETCH(QString, downloadUrl);
    QFETCH(QString, message);

    // All four fields are compared for every row, so failure rows must also get the advertised
    // version exactly right.
    const UpdateResult result = evaluateUpdate(current, entry);
    QCOMPARE(result.state, state);
    QCOMPARE(result.advertisedVersion, advertised);
    QCOMPARE(result.downloadUrl, downloadUrl);
    QCOMPARE(result.message, message);
}

void UpdateEvaluationTest::recognisesWebUrls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("https") << "https://example.org/download?v=7#top" << true;
    QTest::newRow("http with port") << "http://example.org:8080/" << true;
    // The scheme is matched without regard to case. Surrounding spaces are accepted, but the
    // line-feed rows below are rejected; evaluateUpdate trims an address before checking it.
    QTest::newRow("upper-case scheme") << "HTTPS://example.org/" << true;
    QTest::newRow("surrounding spaces") << "  https://example.org/  " << true;
    QTest::newRow("ip host") << "http://127.0.0.1/" << true;

    QTest::newRow("empty") << "" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("ftp") << "ftp://example.org/" << false;
    QTest::newRow("mailto") << "mailto:someone@example.org" << false;
    QTest::newRow("relative path") << "/download/client.zip" << false;
    QTest::newRow("scheme-relative") << "//example.org/download" << false;
    QTest::newRow("bare host") << "example.org" << false;
    QTest::newRow("no host") << "https:///download" << false;
    QTest::newRow("scheme only") << "https:" << false;
    // Any user information is rejected, including a password with an empty user name.
    QTest::newRow("user name") << "https://user@example.org/" << false;
    QTest::newRow("password only") << "https://:secret@example.org/" << false;
    QTest::newRow("space inside") << "https://example.org/a b" << false;
    QTest::newRow("line feed") << "https://example.org/\n" << false;
    QTest::newRow("carriage return inside") << "https://exa\rmple.org/" << false;
    QTest::newRow("leading line feed") << "\nhttps://example.org/" << false;
}

void UpdateEvaluationTest::recognisesWebUrls()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QCOMPARE(isWebUrl(text), accepted);
}

void UpdateEvaluationTest::resultTravelsThroughQueuedSignals()
{
    // Confirms that the type is registered under the name "UpdateResult" as well as by its type
    // id.
    QCOMPARE(QMetaType::type("UpdateResult"), qMetaTypeId<UpdateResult>());

    ResultSender sender;
    UpdateResult received;
    // The lambda runs only when the event loop delivers the queued call; QTRY_COMPARE keeps the
    // loop spinning until it does.
    connect(&sender, &ResultSender::completed, this,
            [&received](const UpdateResult &result) { received = result; }, Qt::QueuedConnection);
    QSignalSpy spy(&sender, &ResultSender::completed);
    emit sender.completed(evaluateUpdate(QStringLiteral("6.2.1"), document("7.0.0")));
    QTRY_COMPARE(received.state, 2);
    QCOMPARE(received.downloadUrl, kPage);
    // The single emission was both queued and recorded, with no duplicate delivery.
    QCOMPARE(spy.count(), 1);
}

QTEST_GUILESS_MAIN(UpdateEvaluationTest)
#include "tst_updateevaluation.moc"
