/*
 * Converts between the published entry document and a JSON object. Decoding unscrambles the text,
 * Base64-decodes it, reads it as UTF-8 and parses the JSON. Each step tolerates bad input, so the
 * worst result is an empty object. Encoding runs the steps backwards and inserts random filler
 * where unscrambling drops characters.
 */
#include "service/entrydocument.h"

#include "log/jsontext.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRandomGenerator>

#include <algorithm>

namespace {

constexpr int kChunkSize = 10;
constexpr int kPayloadSize = 8;

QString reversed(QString text)
{
    std::reverse(text.begin(), text.end());
    return text;
}

QChar randomFiller()
{
    static const QString alphabet =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    // Filler comes from the same 64-character Base64 alphabet as the payload, picked uniformly.
    return alphabet.at(QRandomGenerator::global()->bounded(alphabet.size()));
}

} // namespace

QString unscrambleEntryText(const QString &text)
{
    QString result;
    result.reserve(text.size());
    int position = 0;
    while (position < text.size()) {
        const int remaining = text.size() - position;
        // Strictly more than ten. A 30-character text gives chunks at 0 and 10, then copies the
        // last 10 as they are: 8 + 8 + 10 = 26 characters.
        if (remaining > kChunkSize) {
            result += reversed(text.mid(position, kPayloadSize));
            position += kChunkSize;
        } else {
            result += text.mid(position);
            break;
        }
    }
    return result;
}

QString scrambleEntryText(const QString &text)
{
    // A chunk is read back as one only while more than ten characters remain, so the
    // text is chunked while more than ten plain characters remain.
    QString result;
    int position = 0;
    // Each pass uses 8 plain characters and writes 10. For 26 plain characters it loops at 26 and
    // 18, stops at 10, and writes 30 characters: the unscramble example in reverse.
    while (text.size() - position > kChunkSize) {
        result += reversed(text.mid(position, kPayloadSize));
        result += randomFiller();
        result += randomFiller();
        position += kPayloadSize;
    }
    result += text.mid(position);
    return result;
}

QString decodeEntryDocumentText(const QString &body)
{
    const QByteArray base64 = unscrambleEntryText(body).toLatin1();
    return QString::fromUtf8(QByteArray::fromBase64(base64));
}

QJsonObject parseEntryDocumentText(const QString &jsonText)
{
    QJsonParseError error;
    const QJsonDocument document = parseJsonText(jsonText.toUtf8(), &error);
    // A parse error and valid JSON that is not an object, such as an array, both give the empty
    // object callers treat as failure.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QJsonObject();
    return document.object();
}

QJsonObject decodeEntryDocument(const QString &body)
{
    return parseEntryDocumentText(decodeEntryDocumentText(body));
}

QString encodeEntryDocument(const QJsonObject &document)
{
    const QByteArray json = QJsonDocument(document).toJson(QJsonDocument::Compact);
    return scrambleEntryText(QString::fromLatin1(json.toBase64()));
}
