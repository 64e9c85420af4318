/*
 * Checks the user and the text, then posts the text with a diagnostic record to the service's
 * app/feedback path. Each press makes its own HttpUtils client, which is deleted later after
 * either its answer or a token refusal. Answers and refusals are posted to a BoxQueue, so boxes
 * open one at a time. An accepted answer closes the dialog once showBox returns true, and a
 * refused session closes it and emits sessionRefused.
 */
#include "ui/feedbackdialog.h"
#include "ui_feedbackdialog.h"

#include "log/applicationidentity.h"
#include "service/deviceidentity.h"
#include "service/httputils.h"
#include "service/session.h"
#include "service/sitelist.h"
#include "ui/boxqueue.h"
#include "ui/windowstyle.h"

#include <QCoreApplication>
#include <QJsonDocument>

namespace {

constexpr int kMinimumFeedbackLength = 10;

} // namespace

DialogFeedback::DialogFeedback(QWidget *parent)
    : QDialog(parent)
    , m_ui(new Ui::DialogFeedback)
    , m_boxes(new BoxQueue(this))
{
    m_ui->setupUi(this);
    applyWindowStyle(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
}

DialogFeedback::~DialogFeedback() = default;

QJsonObject DialogFeedback::diagnosticRecord(const QString &programDirectory)
{
    QString lostFiles;
    // Each missing name is followed by a comma: files a and b give "a,b," and none gives an empty
    // string.
    for (const QString &name : missingProgramFiles(programDirectory))
        lostFiles += name + QLatin1Char(',');
    return {{QStringLiteral("appName"), QString::fromLatin1(kApplicationName)},
            {QStringLiteral("appVersion"), QString::fromLatin1(kApplicationVersion)},
            {QStringLiteral("baseUrl"), QString::fromLatin1(kBuiltInWebsiteUrl)},
            {QStringLiteral("lostFiles"), lostFiles},
            {QStringLiteral("apiGateway"), apiBaseUrl()},
            {QStringLiteral("userID"), userId()},
            {QStringLiteral("nodesCount"), nodes().size()}};
}

void DialogFeedback::on_submit_button_clicked()
{
    // Trial accounts have no mailbox to answer, so the service takes no feedback from them.
    if (userId() < 1) {
        refuse(QStringLiteral("试用用户不能提交反馈。"));
        return;
    }
    const QString text = m_ui->feedback_text->toPlainText();
    // Counted in characters, so that text outside the basic plane is not counted twice.
    if (text.isEmpty() || text.toUcs4().size() < kMinimumFeedbackLength) {
        // Nine characters are refused here; ten pass, even if one of them is an emoji that takes
        // two QChars.
        refuse(QStringLiteral("请至少输入10个字。"));
        return;
    }

    const QJsonObject record = diagnosticRecord(QCoreApplication::applicationDirPath());
    // The record travels as one compact JSON string under "diagnoses", not as a nested object.
    const QJsonObject body{
        {QStringLiteral("diagnoses"), QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact))},
        {QStringLiteral("feedback"), text}};
    auto *client = new HttpUtils(this);
    connect(client, &HttpUtils::sendJsonRespons, this, &DialogFeedback::submitRespons);
    // Each outcome schedules deletion of the client after its slots have run, so no press leaves a
    // client behind.
    connect(client, &HttpUtils::sendJsonRespons, client, &QObject::deleteLater);
    connect(client, &HttpUtils::tokenInvalid, this, &DialogFeedback::endRefusedSession);
    connect(client, &HttpUtils::tokenInvalid, client, &QObject::deleteLater);
    client->postRelative(QStringLiteral("app/feedback"), body);
}

void DialogFeedback::on_cancel_button_clicked()
{
    close();
}

void DialogFeedback::submitRespons(QJsonObject returnJson, int returnCode)
{
    // The service's message is shown with a trailing tab whatever the status, and may be empty.
    const QString message = returnJson.value(QStringLiteral("message")).toString() + QLatin1Char('\t');
    m_boxes->post([this, message, returnCode] {
        if (returnCode == 200) {
            // The dialog closes only when showBox returns true; otherwise it stays open with the
            // text.
            if (m_boxes->showBox(QMessageBox::Information, QStringLiteral("提示"), message))
                close();
            return;
        }
        // The text stays for another try.
        m_boxes->showBox(QMessageBox::Warning, QStringLiteral("错误"), message);
    });
}

void DialogFeedback::endRefusedSession()
{
    m_boxes->post([this] {
        // Every press in flight hears the refusal; the first one ends the dialog.
        if (!isVisible())
            return;
        // Closing before emitting means the panel reacts to sessionRefused with the dialog already
        // on its way out.
        close();
        emit sessionRefused();
    });
}

void DialogFeedback::refuse(const QString &reason)
{
    // Used for local checks only; the service is never contacted when a refusal is shown.
    m_boxes->show(QMessageBox::Warning, QStringLiteral("错误"), reason);
}
