// The feedback dialog against the demo service, signed in as a real or a trial user, and
// against a canned server where the order of its answers matters.
#include "ui/feedbackdialog.h"

#include "log/eventlog.h"
#include "service/cannedhttpserver.h"
#include "service/demoserviceprocess.h"
#include "service/httputils.h"
#include "service/serviceanswer.h"
#include "service/session.h"
#include "ui/support/modalanswerer.h"
#include "support/testenvironment.h"
#include "ui/support/windowtestmain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <memory>

namespace {

const QString kFeedbackPath = QStringLiteral("/clients/app/feedback");

} // namespace

// Runs each case against one demo service process started once in initTestCase and shared by every
// case, so request and feedback counts are read as the difference from a snapshot taken before the
// presses. init gives every case a fresh session and answerer, and cleanup tears down whatever
// dialog is still open.
class FeedbackDialogTest : public QObject
{
    Q_OBJECT

private slots:
    // Redirects the user directories under the temporary home before the event log is opened in
    // it. Any failed check here stops the whole test case, since every later case needs the
    // running service.
    void initTestCase();
    void init();
    void cleanup();

    void closeButtonSendsNothing();
    void trialUserIsRefusedBeforeTheTextIsRead();
    void textLengthRule_data();
    void textLengthRule();
    void sendsTextAndDiagnosticRecord();
    void failedSubmissionKeepsTheText();
    void answersToPressesInFlightOpenOneBoxAtATime_data();
    void answersToPressesInFlightOpenOneBoxAtATime();
    void refusedSessionClosesTheDialogOnce();
    void lostFilesListsMissingProgramFilesInOrder_data();
    void lostFilesListsMissingProgramFilesInOrder();

private:
    bool signIn(const QString &endpoint, const QJsonObject &body);
    void openDialog();
    void submit(const QString &text);
    QJsonArray feedbackReceived() { return m_demo.state().value(QStringLiteral("feedback")).toArray(); }
    int feedbackRequests();

    QTemporaryDir m_home;
    DemoServiceProcess m_demo;
    std::unique_ptr<ModalAnswerer> m_answerer;
    QPointer<DialogFeedback> m_dialog;
};

void FeedbackDialogTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QVERIFY(initEventLog(m_home.path() + QStringLiteral("/logs")));
    QString error;
    QVERIFY2(m_demo.start({}, &error), qPrintable(error));
}

void FeedbackDialogTest::init()
{
    // Clears any sign-in from the previous case. The base URL is pointed back at the demo service
    // because the canned-server cases aim it elsewhere. fail_status 0 turns off failure injection
    // left on by an earlier case.
    resetSession();
    setApiBaseUrl(m_demo.apiBaseUrl());
    QVERIFY(m_demo.control({{QStringLiteral("fail_status"), 0}}));
    // A new answerer per case, so answeredCount and last() only see boxes raised by this case.
    m_answerer = std::make_unique<ModalAnswerer>();
}

void FeedbackDialogTest::cleanup()
{
    // data() is null once the dialog has closed and deleted itself, and deleting null does
    // nothing. The dialog goes before the answerer.
    delete m_dialog.data();
    m_answerer.reset();
}

// Posts the body to the endpoint relative to the current API base and waits for the answer. A
// non-200 answer returns false and leaves the session untouched. A 200 answer is applied, so
// userId() and nodes() reflect the account afterwards.
bool FeedbackDialogTest::signIn(const QString &endpoint, const QJsonObject &body)
{
    HttpUtils client;
    client.postRelative(endpoint, body);
    const Answer answer = waitForAnswer(client);
    if (answer.code != 200)
        return false;
    applyLoginResult(answer.json);
    return true;
}

void FeedbackDialogTest::openDialog()
{
    m_dialog = new DialogFeedback;
    m_dialog->show();
}

void FeedbackDialogTest::submit(const QString &text)
{
    // Replaces the whole text and then clicks once, so each call is exactly one press with exactly
    // this text. The answer arrives later, hence the QTRY waits after each call.
    m_dialog->findChild<QTextEdit *>(QStringLiteral("feedback_text"))->setPlainText(text);
    m_dialog->findChild<QPushButton *>(QStringLiteral("submit_button"))->click();
}

// Counts every request the service recorded on the feedback path, including failed and refused
// ones. feedbackReceived holds only accepted submissions. The bool from the comparison adds 1 or
// 0.
int FeedbackDialogTest::feedbackRequests()
{
    int count = 0;
    for (const QJsonValue &request : m_demo.state().value(QStringLiteral("requests")).toArray())
        count += request.toObject().value(QStringLiteral("path")).toString() == kFeedbackPath;
    return count;
}

// Closing with a text typed in ends the dialog and sends nothing.
void FeedbackDialogTest::closeButtonSendsNothing()
{
    QVERIFY(signIn(QStringLiteral("app/login"),
                   {{QStringLiteral("email"), QStringLiteral("demo@example.com")},
                    {QStringLiteral("password"), QStringLiteral("demo1234")}}));
    openDialog();
    // Snapshot, because earlier cases on the shared service already posted feedback.
    const int before = feedbackRequests();
    m_dialog->findChild<QTextEdit *>(QStringLiteral("feedback_text"))->setPlainText(QStringLiteral("这段反馈足够长，超过十个字了。"));
    m_dialog->findChild<QPushButton *>(QStringLiteral("cancel_button"))->click();
    QTRY_VERIFY(m_dialog.isNull());
    // Zero answered boxes means the close raised no message at all.
    QCOMPARE(m_answerer->answeredCount(), 0);
    QCOMPARE(feedbackRequests(), before);
}

void FeedbackDialogTest::trialUserIsRefusedBeforeTheTextIsRead()
{
    QVERIFY(signIn(QStringLiteral("app/freeTrial"), {}));
    // The trial account comes back with user id 0.
    QCOMPARE(userId(), 0);
    openDialog();
    const int before = feedbackRequests();
    // An empty text would fail the length rule, yet the trial box is what appears. So the trial
    // check runs first, and a long text on the second press gets the same box, with no request
    // sent.
    submit(QString());
    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().title, QStringLiteral("错误"));
    QCOMPARE(m_answerer->last().text, QStringLiteral("试用用户不能提交反馈。"));
    submit(QStringLiteral("这段反馈足够长，超过十个字了。"));
    QTRY_COMPARE(m_answerer->answeredCount(), 2);
    QCOMPARE(m_answerer->last().text, QStringLiteral("试用用户不能提交反馈。"));
    QCOMPARE(feedbackRequests(), before);
    QVERIFY(m_dialog);
}

void FeedbackDialogTest::textLengthRule_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("sent");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("nine characters") << QStringLiteral("一二三四五六七八九") << false;
    // Eight BMP characters plus one emoji make nine characters but ten UTF-16 units. The row is
    // refused, so the rule counts code points, not QString::length().
    QTest::newRow("nine characters, one outside the basic plane") << QStringLiteral("一二三四五六七八\U0001F600") << false;
    // Ten is the smallest accepted length.
    QTest::newRow("ten characters") << QStringLiteral("一二三四五六七八九十") << true;
}

void FeedbackDialogTest::textLengthRule()
{
    QFETCH(QString, text);
    QFETCH(bool, sent);
    QVERIFY(signIn(QStringLiteral("app/login"),
                   {{QStringLiteral("email"), QStringLiteral("demo@example.com")},
                    {QStringLiteral("password"), QStringLiteral("demo1234")}}));
    openDialog();
    const int before = feedbackRequests();
    submit(text);
    // The long timeout covers the accepted row, whose box only appears after a round trip to the
    // service.
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->answeredCount(), 1, 10000);
    if (!sent) {
        QCOMPARE(m_answerer->last().title, QStringLiteral("错误"));
        QCOMPARE(m_answerer->last().text, QStringLiteral("请至少输入10个字。"));
        QCOMPARE(feedbackRequests(), before);
        QVERIFY(m_dialog);
        return;
    }
    QCOMPARE(m_answerer->last().title, QStringLiteral("提示"));
    // The text is compared exactly, including the trailing tab.
    QCOMPARE(m_answerer->last().text, QStringLiteral("反馈已收到，谢谢！\t"));
    QTRY_VERIFY(m_dialog.isNull());
    // The newest received entry is this submission, with the text unchanged.
    QCOMPARE(feedbackReceived().last().toObject().value(QStringLiteral("feedback")).toString(), text);
}

void FeedbackDialogTest::sendsTextAndDiagnosticRecord()
{
    QVERIFY(signIn(QStringLiteral("app/login"),
                   {{QStringLiteral("email"), QStringLiteral("demo@example.com")},
                    {QStringLiteral("password"), QStringLiteral("demo1234")}}));
    openDialog();
    const QString text = QStringLiteral("Line one\n第二行：连接很慢。");
    submit(text);
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->answeredCount(), 1, 10000);
    QCOMPARE(m_answerer->last().title, QStringLiteral("提示"));

    // diagnoses arrives as a compact JSON string, not an object. Its keys are in sorted order,
    // apiGateway is the demo API base, nodesCount is the session's node count, and userID matches
    // the signed-in user.
    const QJsonObject received = feedbackReceived().last().toObject();
    QCOMPARE(received.value(QStringLiteral("feedback")).toString(), text);
    QCOMPARE(received.value(QStringLiteral("user_id")).toInt(), userId());
    // The program directory of this test holds the built core and its checksum file.
    QCOMPARE(received.value(QStringLiteral("diagnoses")).toString(),
             QStringLiteral("{\"apiGateway\":\"%1\",\"appName\":\"Brallenvox\",\"appVersion\":\"6.2.1\","
                            "\"baseUrl\":\"https://www.brallenvox.com\",\"lostFiles\":\"\",\"nodesCount\":%2,"
                            "\"userID\":%3}")
                 .arg(m_demo.apiBaseUrl())
                 .arg(nodes().size())
                 .arg(userId()));
    // Guards against nodesCount matching only because both sides are zero.
    QVERIFY(nodes().size() > 0);
}

void FeedbackDialogTest::failedSubmissionKeepsTheText()
{
    QVERIFY(signIn(QStringLiteral("app/login"),
                   {{QStringLiteral("email"), QStringLiteral("demo@example.com")},
                    {QStringLiteral("password"), QStringLiteral("demo1234")}}));
    // The 503 is limited to the feedback path, so other requests keep working.
    QVERIFY(m_demo.control({{QStringLiteral("fail_status"), 503},
                            {QStringLiteral("fail_paths"), QJsonArray{kFeedbackPath}}}));
    openDialog();
    const QString text = QStringLiteral("第一次提交会失败，文字要留下。");
    // Two counters: accepted submissions grow by one in total, while requests grow by one per
    // press.
    const int before = feedbackReceived().size();
    const int requestsBefore = feedbackRequests();
    submit(text);
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->answeredCount(), 1, 10000);
    QCOMPARE(m_answerer->last().title, QStringLiteral("错误"));
    // The box carries the failing status, followed by a tab.
    QCOMPARE(m_answerer->last().text, QStringLiteral("HTTP 503\t"));
    QVERIFY(m_dialog);
    // Looked up once and reused, since the same widget must keep the text through all three
    // presses.
    QTextEdit *edit = m_dialog->findChild<QTextEdit *>(QStringLiteral("feedback_text"));
    QCOMPARE(edit->toPlainText(), text);

    // A refusal by the service itself keeps the text too; the length rule counts blanks.
    QVERIFY(m_demo.control({{QStringLiteral("fail_status"), 0}}));
    // Twelve blanks pass the dialog's own check, so the request reaches the service and its
    // refusal message is shown.
    const QString blanks(12, QLatin1Char(' '));
    submit(blanks);
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->answeredCount(), 2, 10000);
    QCOMPARE(m_answerer->last().title, QStringLiteral("错误"));
    QCOMPARE(m_answerer->last().text, QStringLiteral("反馈内容不能为空\t"));
    QCOMPARE(edit->toPlainText(), blanks);

    // Every press sends a new request.
    submit(text);
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->answeredCount(), 3, 10000);
    QCOMPARE(m_answerer->last().title, QStringLiteral("提示"));
    QCOMPARE(feedbackReceived().size(), before + 1);
    // 3 = the 503 press, the refused blanks, and the accepted press.
    QCOMPARE(feedbackRequests() - requestsBefore, 3);
}

void FeedbackDialogTest::answersToPressesInFlightOpenOneBoxAtATime_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<QStringList>("boxes"); // title, then text, for every box in order

    const QByteArray accepted1(R"({"code": 200, "message": "第一次已收到"})");
    const QByteArray accepted2(R"({"code": 200, "message": "第二次已收到"})");
    // A body code other than 200 is shown as an error box carrying the body's message.
    const QByteArray refused(R"({"code": 5000, "message": "提交太频繁"})");
    // Accepted closes the dialog, so whatever the other press brings is not shown.
    QTest::newRow("both accepted") << accepted1 << accepted2 << QStringList{"提示", "第一次已收到\t"};
    QTest::newRow("accepted, then refused") << accepted1 << refused << QStringList{"提示", "第一次已收到\t"};
    // A refusal first leaves the dialog open, so the second answer gets its own box once the first
    // is dismissed: four strings.
    QTest::newRow("refused, then accepted")
        << refused << accepted2 << QStringList{"错误", "提交太频繁\t", "提示", "第二次已收到\t"};
}

void FeedbackDialogTest::answersToPressesInFlightOpenOneBoxAtATime()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(QStringList, boxes);

    CannedHttpServer server;
    QVERIFY(server.start());
    // The canned server stands in for the service, and the token and user info are set directly
    // instead of signing in. User id 7 keeps the account out of the trial path.
    setApiBaseUrl(server.url(QStringLiteral("/clients/")));
    setToken(QStringLiteral("access-1"));
    applyUserInfo({{QStringLiteral("user_id"), 7}, {QStringLiteral("vip_level"), 1},
                   {QStringLiteral("name"), QStringLiteral("writer@example.com")}});
    server.enqueue(kFeedbackPath, CannedAnswer::json(first));
    // The first answer is sent at once, while the second waits until release() is called.
    server.enqueue(kFeedbackPath, CannedAnswer::held(second));

    openDialog();
    // The second answer comes while the first one's box is open, and only then.
    const QPointer<DialogFeedback> dialog = m_dialog;
    // The first callback releases the held answer while the first box is open. The second returns
    // true once the dialog is gone or none of its HttpUtils children has a request still in
    // flight. It captures a QPointer copy, so a deleted dialog reads as null.
    m_answerer->holdNext([&server] { server.release(kFeedbackPath); },
                         [dialog] {
                             if (!dialog)
                                 return true;
                             for (const HttpUtils *client : dialog->findChildren<HttpUtils *>()) {
                                 if (client->hasRequestsInFlight())
                                     return false;
                             }
                             return true;
                         });
    // Two presses before anything is answered: every press sends.
    submit(QStringLiteral("连接经常断开，请帮忙看看。"));
    submit(QStringLiteral("连接经常断开，请帮忙看看。"));

    QTRY_VERIFY_WITH_TIMEOUT(m_dialog.isNull(), 10000);
    // Both presses reached the server even though one answer closed the dialog.
    QCOMPARE(server.requestsFor(kFeedbackPath).size(), 2);
    QStringList seen;
    // Flattens the boxes into title, text pairs in the order they appeared, matching the data
    // column.
    for (const ModalAnswerer::Box &box : m_answerer->seen())
        seen << box.title << box.text;
    QCOMPARE(seen, boxes);
}

// A refused token that cannot be renewed ends the session: the dialog closes and says so
// once, however many presses were in flight, instead of waiting for an answer that never
// comes.
void FeedbackDialogTest::refusedSessionClosesTheDialogOnce()
{
    CannedHttpServer server;
    QVERIFY(server.start());
    setApiBaseUrl(server.url(QStringLiteral("/clients/")));
    setToken(QStringLiteral("access-1"));
    // A refresh token is set so a refused token leads to a renewal attempt. For each of the two
    // presses, one feedback answer and one refresh answer are queued.
    setRefreshToken(QStringLiteral("refresh-1"));
    applyUserInfo({{QStringLiteral("user_id"), 7}, {QStringLiteral("vip_level"), 1},
                   {QStringLiteral("name"), QStringLiteral("writer@example.com")}});
    for (int press = 0; press < 2; ++press) {
        server.enqueue(kFeedbackPath, CannedAnswer::json(R"({"code": 4004})"));
        server.enqueue(QStringLiteral("/clients/app/refreshToken"), CannedAnswer::json(R"({"code": 4004})"));
    }

    openDialog();
    // The spy is attached before any press, so every emission is counted.
    QSignalSpy refused(m_dialog.data(), &DialogFeedback::sessionRefused);
    submit(QStringLiteral("连接经常断开，请帮忙看看。"));
    submit(QStringLiteral("连接经常断开，请帮忙看看。"));

    QTRY_VERIFY_WITH_TIMEOUT(m_dialog.isNull(), 10000);
    QCOMPARE(refused.size(), 1);
    // The session ending raises no message box from the dialog itself.
    QCOMPARE(m_answerer->answeredCount(), 0);
}

void FeedbackDialogTest::lostFilesListsMissingProgramFilesInOrder_data()
{
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("directories");
    QTest::addColumn<QString>("lostFiles");
    // lostFiles lists each missing entry followed by a comma, binary before checksum file. It is
    // empty when both exist.
    QTest::newRow("all present") << QStringList{"core/sing-box", "core/version.json"} << QStringList() << "";
    QTest::newRow("checksum file missing") << QStringList{"core/sing-box"} << QStringList() << "core/version.json,";
    QTest::newRow("both missing") << QStringList() << QStringList() << "core/sing-box,core/version.json,";
    // A directory at the binary's path counts as missing, so an existing path alone is not enough.
    QTest::newRow("core is a directory") << QStringList{"core/version.json"} << QStringList{"core/sing-box"}
                                         << "core/sing-box,";
}

void FeedbackDialogTest::lostFilesListsMissingProgramFilesInOrder()
{
    QFETCH(QStringList, present);
    QFETCH(QStringList, directories);
    QFETCH(QString, lostFiles);
    QTemporaryDir program;
    // core is made first because QFile does not create parent directories. Files are created
    // empty.
    QVERIFY(QDir(program.path()).mkpath(QStringLiteral("core")));
    for (const QString &name : present) {
        QFile file(program.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    for (const QString &name : directories)
        QVERIFY(QDir(program.path()).mkpath(name));
    // diagnosticRecord is static and takes the program directory, so the check runs without
    // opening a dialog.
    QCOMPARE(DialogFeedback::diagnosticRecord(program.path()).value(QStringLiteral("lostFiles")).toString(), lostFiles);
}

WINDOW_TEST_MAIN(FeedbackDialogTest)
#include "tst_feedbackdialog.moc"
