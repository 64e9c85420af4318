#pragma once

#include <QJsonObject>
#include <QString>

// The entry document the service publishes on its website at "/7kglwio6/v6.html": a
// JSON object, UTF-8, standard Base64, then scrambled in chunks of ten characters.
// Pure functions; decoding never fails, it yields an empty object instead.

// Scrambling undone: while more than 10 characters remain, the first 8 in reverse
// order, then the next 2 dropped; the last 10 characters or fewer stay as they are.
QString unscrambleEntryText(const QString &text);
// The inverse of unscrambleEntryText(), with random filler characters.
QString scrambleEntryText(const QString &text);

// Unscrambled, Base64-decoded (characters outside the alphabet are skipped) and read
// as UTF-8: the document's JSON text, shown to the user when it is unusable.
QString decodeEntryDocumentText(const QString &body);
// The JSON text as an object; an empty object for anything else.
QJsonObject parseEntryDocumentText(const QString &jsonText);
// Both steps: body text to document.
QJsonObject decodeEntryDocument(const QString &body);

// A document as the service would publish it.
QString encodeEntryDocument(const QJsonObject &document);
