// The update decision on the entry document's version and download address: line one is
// the running version, the rest the document's JSON.
#include "fuzzsupport.h"
#include "log/jsontext.h"
#include "service/updateevaluation.h"

#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> parts = splitFuzzLines(fuzzBytes(data, size), 1);
    const QString currentVersion = QString::fromUtf8(parts.at(0));
    const QJsonObject document = parseJsonText(parts.at(1)).object();

    const UpdateResult result = evaluateUpdate(currentVersion, document);
    fuzzCheck(result.state >= 0 && result.state <= 2, "a known state");
    fuzzCheck(!result.message.isEmpty(), "every outcome tells the user something");
    fuzzCheck(result.state == 2 ? isWebUrl(result.downloadUrl) : result.downloadUrl.isEmpty(),
              "only a web address is offered for download");

    (void)isWebUrl(currentVersion);
    (void)isWebUrl(document.value(QStringLiteral("windows_client_download_url")).toString());
    return 0;
}
