/*
 * Text helpers for service API calls: joining URLs, MD5 hex digests, JSON parsing that gives an
 * empty object on any failure, cutting service text for display and building the request
 * signature.
 */
#include "service/apiformat.h"

#include "log/jsontext.h"
#include "service/settings.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>

QString joinUrl(const QString &base, const QString &path)
{
    if (base.isEmpty())
        return path;
    if (path.isEmpty())
        return base;
    const bool baseSlash = base.endsWith(QLatin1Char('/'));
    const bool pathSlash = path.startsWith(QLatin1Char('/'));
    // "a/" and "/b" give "a/b", because one of the two slashes is dropped.
    if (baseSlash && pathSlash)
        return base + path.mid(1);
    if (!baseSlash && !pathSlash)
        return base + QLatin1Char('/') + path;
    // Exactly one side has the slash, so it is kept as it is.
    return base + path;
}

QString md5Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex());
}

QJsonObject parseObject(const QString &text)
{
    if (text.isEmpty())
        return QJsonObject();
    QJsonParseError error;
    const QJsonDocument document = parseJsonText(text.toUtf8(), &error);
    // Valid JSON that is not an object, such as "[1]" or "5", also gives an empty object.
    if (error.error != QJsonParseError::NoError || document.isNull() || !document.isObject())
        return QJsonObject();
    return document.object();
}

QJsonObject parseObjectWithCode(const QString &text)
{
    const QJsonObject object = parseObject(text);
    // A "code" member of any type counts, including null.
    return object.contains(QStringLiteral("code")) ? object : QJsonObject();
}

QString cutServiceText(const QString &text, int maxCharacters, int maxLines)
{
    int end = text.size();
    int lineBreaks = 0;
    for (int i = 0; i < text.size(); ++i) {
        // The cut falls at the maxLines-th line feed. With maxLines 2, "a\nb\nc" ends at index 3,
        // and maxLines 0 or below acts as 1.
        if (text.at(i) == QLatin1Char('\n') && ++lineBreaks >= std::max(1, maxLines)) {
            end = i;
            break;
        }
    }
    if (end == text.size() && text.size() <= maxCharacters)
        return text;

    const QChar ellipsis(0x2026);
    // This leaves room for the ellipsis: with 400, at most 399 units are kept and then "…". With
    // maxCharacters 0 or less only "…" remains.
    end = std::min(end, std::max(0, maxCharacters - 1));
    // The cut steps back one unit so that a high surrogate is not left without its low half.
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end) + ellipsis;
}

QByteArray requestSignature(qint64 secondsSinceEpoch)
{
    // The service expects the time as a signed 32-bit number.
    const auto seconds = static_cast<qint32>(secondsSinceEpoch);
    // Key, seconds and secret are joined with no separator before hashing.
    return md5Hex(apiApplicationKey() + QString::number(seconds) + apiSigningSecret()).toLatin1();
}

QByteArray currentRequestSignature()
{
    return requestSignature(QDateTime::currentSecsSinceEpoch());
}
