#include "service/apiformat.h"

#include "log/jsontext.h"
#include "service/settings.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonParseError>

QString joinUrl(const QString &base, const QString &path)
{
    if (base.isEmpty())
        return path;
    if (path.isEmpty())
        return base;
    const bool baseSlash = base.endsWith(QLatin1Char('/'));
    const bool pathSlash = path.startsWith(QLatin1Char('/'));
    if (baseSlash && pathSlash)
        return base + path.mid(1);
    if (!baseSlash && !pathSlash)
        return base + QLatin1Char('/') + path;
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
    if (error.error != QJsonParseError::NoError || document.isNull() || !document.isObject())
        return QJsonObject();
    return document.object();
}

QJsonObject parseObjectWithCode(const QString &text)
{
    const QJsonObject object = parseObject(text);
    return object.contains(QStringLiteral("code")) ? object : QJsonObject();
}

QByteArray requestSignature(qint64 secondsSinceEpoch)
{
    // The service expects the time as a signed 32-bit number.
    const auto seconds = static_cast<qint32>(secondsSinceEpoch);
    return md5Hex(apiApplicationKey() + QString::number(seconds) + apiSigningSecret()).toLatin1();
}

QByteArray currentRequestSignature()
{
    return requestSignature(QDateTime::currentSecsSinceEpoch());
}
