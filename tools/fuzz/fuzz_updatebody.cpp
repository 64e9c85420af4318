// An update source's answer body: plain JSON, the scrambled entry document bare or
// wrapped in a JSON "message", then the update decision on what it says.
#include "fuzzsupport.h"
#include "service/updatechecker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QJsonObject document = decodeUpdateDocument(fuzzBytes(data, size));
    const UpdateResult result = evaluateUpdate(QStringLiteral("6.2.1"), document);
    fuzzCheck(result.state == 2 ? isWebUrl(result.downloadUrl) : result.downloadUrl.isEmpty(),
              "only a web address is offered for download");
    return 0;
}
