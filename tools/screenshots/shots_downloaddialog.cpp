#include "log/applicationidentity.h"
#include "service/updateevaluation.h"
#include "tools/screenshots/shotregistry.h"
#include "tools/screenshots/shotsession.h"
#include "ui/downloaddialog.h"

#include <QJsonObject>
#include <QScopedPointer>

namespace {

// The dialog as the update checker shows it: a newer version with its download page, and
// a failed check without one.
void shootDownloadDialog(ShotSession &session)
{
    const QString current = QString::fromLatin1(kApplicationVersion);
    const UpdateResult newer = evaluateUpdate(
        current, {{QStringLiteral("windows_client_ver"), QStringLiteral("6.3.0")},
                  {QStringLiteral("windows_client_download_url"), QStringLiteral("https://example.org/download")}});
    const UpdateResult undecided = evaluateUpdate(current, QJsonObject());

    QScopedPointer<DialogDownload> withButton(new DialogDownload);
    withButton->setTexts(QStringLiteral("客户端更新"), newer.message);
    withButton->setDownloadUrl(newer.downloadUrl);
    session.capture(withButton.data(), QStringLiteral("download-dialog-with-button"));
    withButton->hide();

    QScopedPointer<DialogDownload> withoutButton(new DialogDownload);
    withoutButton->setTexts(QStringLiteral("检查更新失败"), undecided.message);
    withoutButton->setDownloadUrl(undecided.downloadUrl);
    session.capture(withoutButton.data(), QStringLiteral("download-dialog-without-button"));
    // The warning a click gets when no usable address is known, over the dialog.
    session.captureModal(QStringLiteral("download-dialog-invalid-address-warning"), [&withoutButton] {
        QMetaObject::invokeMethod(withoutButton.data(), "on_download_button_clicked");
    });
    withoutButton->hide();
}

const ShotRegistration registration("download-dialog", &shootDownloadDialog);

} // namespace
