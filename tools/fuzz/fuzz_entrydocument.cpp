// The website's entry document: unscrambling, Base64 and JSON, on any body text.
#include "fuzzsupport.h"
#include "service/entrydocument.h"

#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString body = QString::fromUtf8(fuzzBytes(data, size));

    const QJsonObject document = decodeEntryDocument(body);
    fuzzCheck(document == parseEntryDocumentText(decodeEntryDocumentText(body)),
              "decodeEntryDocument agrees with its two steps");

    // Whatever decoded must survive the way back: the service publishes it that way.
    if (!document.isEmpty())
        fuzzCheck(decodeEntryDocument(encodeEntryDocument(document)) == document, "encode then decode is lossless");

    fuzzCheck(unscrambleEntryText(scrambleEntryText(body)) == body, "unscramble undoes scramble");
    return 0;
}
