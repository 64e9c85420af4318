/*
 * Shoots the update dialog for three outcomes. Two come from evaluateUpdate on a reply naming
 * either the running version or 7.0.0; the failure result is built by hand. Each dialog is
 * created, captured and destroyed before the next one.
 */
#include "log/applicationidentity.h"
#include "service/updateevaluation.h"
#include "tools/screenshots/shotregistry.h"
#include "tools/screenshots/shotsession.h"
#include "ui/downloaddialog.h"

#include <QJsonObject>
#include <QScopedPointer>

namespace {

// The three outcomes of "检查更新" as the main panel presents them.
void shootOutcome(ShotSession &session, const UpdateResult &result, const QString &name)
{
    QScopedPointer<DialogDownload> dialog(new DialogDownload);
    // With delete-on-close off, the QScopedPointer stays the only owner, so the dialog is deleted
    // exactly once.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    // A state of 0 picks the failure title; any other state picks the update title.
    dialog->setTexts(result.state == 0 ? QStringLiteral("检查更新失败") : QStringLiteral("客户端更新"), result.message);
    dialog->setDownloadUrl(result.downloadUrl);
    session.capture(dialog.data(), name);
    dialog->hide();
}

void shootUpdateCheck(ShotSession &session)
{
    const QString current = QString::fromLatin1(kApplicationVersion);
    // A reply naming the running version gives the up-to-date outcome.
    shootOutcome(session, evaluateUpdate(current, {{QStringLiteral("windows_client_ver"), current}}),
                 QStringLiteral("update-check-up-to-date"));
    shootOutcome(session,
                 evaluateUpdate(current, {{QStringLiteral("windows_client_ver"), QStringLiteral("7.0.0")},
                                          {QStringLiteral("windows_client_download_url"),
                                           QStringLiteral("https://www.brallenvox.com/download")}}),
                 QStringLiteral("update-check-newer-version"));
    UpdateResult failed;
    failed.message = QStringLiteral("无法连接更新服务器，请检查网络后重试。");
    shootOutcome(session, failed, QStringLiteral("update-check-failed"));
}

const ShotRegistration registration("update-check", &shootUpdateCheck);

} // namespace
