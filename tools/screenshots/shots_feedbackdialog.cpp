/*
 * Renders the feedback dialog empty, filled in, and with the two refusal boxes a submit can raise.
 * The dialog reads the signed-in user from the global session, so each state first sets that
 * session with signInAs, and the last step resets it for the windows that follow. The refusals are
 * triggered through captureModal, which receives the click as a callback; the dialog itself is
 * created once and reused for all four pictures.
 */
#include "service/session.h"
#include "tools/screenshots/shotregistry.h"
#include "tools/screenshots/shotsession.h"
#include "ui/feedbackdialog.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPushButton>
#include <QScopedPointer>
#include <QTextEdit>

namespace {

// Starts from an empty session, then applies a login answer with one node and a user carrying the
// given id; the trial-user picture signs in with id 0.
void signInAs(int userId)
{
    resetSession();
    applyLoginResult({{QStringLiteral("results"),
                       QJsonObject{{QStringLiteral("ips"), QJsonArray{QJsonObject{{QStringLiteral("id"), 1}}}},
                                   {QStringLiteral("user_info"),
                                    QJsonObject{{QStringLiteral("user_id"), userId}, {QStringLiteral("vip_level"), 3},
                                                {QStringLiteral("name"), QStringLiteral("alice@example.com")}}}}}});
}

// Finds the text box and the submit button by object name, so these names must match the dialog's
// own children.
void submitText(DialogFeedback *dialog, const QString &text)
{
    dialog->findChild<QTextEdit *>(QStringLiteral("feedback_text"))->setPlainText(text);
    dialog->findChild<QPushButton *>(QStringLiteral("submit_button"))->click();
}

// Empty, filled in, and the two refusals that never reach the service.
void shootFeedbackDialog(ShotSession &session)
{
    signInAs(1001);
    QScopedPointer<DialogFeedback> dialog(new DialogFeedback);
    // With delete-on-close off, a close triggered by a submit does not delete the widget that the
    // QScopedPointer still owns, and the dialog stays usable for the later captures.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    session.capture(dialog.data(), QStringLiteral("feedback-dialog-empty"));

    dialog->findChild<QTextEdit *>(QStringLiteral("feedback_text"))
        ->setPlainText(QStringLiteral("晚上八点以后连接香港线路很慢，网页经常打不开。\n"
                                      "The Tokyo node works fine. 希望能增加更多线路。"));
    session.capture(dialog.data(), QStringLiteral("feedback-dialog-filled"));

    session.captureModal(QStringLiteral("feedback-dialog-too-short"),
                         [&dialog] { submitText(dialog.data(), QStringLiteral("太慢了")); });

    // The session is switched while the dialog stays open, so the next submit is judged against
    // user id 0.
    signInAs(0);
    session.captureModal(QStringLiteral("feedback-dialog-trial-user"),
                         [&dialog] { submitText(dialog.data(), QString()); });
    dialog->hide();
    // Leaves no signed-in user behind for the windows rendered after this one.
    resetSession();
}

const ShotRegistration registration("feedback-dialog", &shootFeedbackDialog);

} // namespace
