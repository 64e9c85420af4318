#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Text helpers shared by every caller of the service API.

// Joins a base URL and a path with exactly one "/" between them; an empty side gives
// the other one unchanged.
QString joinUrl(const QString &base, const QString &path);

// MD5 of the text's Latin-1 bytes as 32 lower-case hexadecimal characters.
QString md5Hex(const QString &text);

// The text's UTF-8 bytes parsed as a JSON object; an empty object for anything else.
QJsonObject parseObject(const QString &text);
// parseObject(text) when that object has "code", otherwise an empty object.
QJsonObject parseObjectWithCode(const QString &text);

// Service text cut for display: at most `maxCharacters` UTF-16 units and `maxLines`
// lines, a cut one ending in "…" (which counts toward the limit), never between the two
// halves of a surrogate pair. Message boxes cut their text this way (showPlainMessage);
// a label showing a service text should do the same.
constexpr int kServiceTextMaxCharacters = 400;
constexpr int kServiceTextMaxLines = 12;
QString cutServiceText(const QString &text, int maxCharacters = kServiceTextMaxCharacters,
                       int maxLines = kServiceTextMaxLines);

// The "sign" request header for a time in whole seconds since 1970-01-01 UTC: MD5 of
// application key, time and signing secret (service/settings.h), without separators.
QByteArray requestSignature(qint64 secondsSinceEpoch);
// requestSignature() for the current time.
QByteArray currentRequestSignature();
