/*
 * Turns the service's entry document into an UpdateResult. Both version strings are parsed into
 * four numbers and compared on the first three only. Only when the advertised version is newer is
 * the download address read and checked by isWebUrl. The result keeps state 0 with an explaining
 * message whenever either version fails to parse or the address is unusable. The result type is
 * registered with the meta-type system during static initialisation.
 */
#include "service/updateevaluation.h"

#include <QJsonValue>
#include <QRegularExpression>
#include <QUrl>

#include <array>
#include <optional>

namespace {

using VersionNumbers = std::array<quint32, 4>;

// Three or four groups of one to five digits, each at most 65535; a missing fourth
// group counts as 0.
std::optional<VersionNumbers> parseVersion(const QString &text)
{
    // Anchored, so a suffix such as "1.2.3-beta" fails the whole match; static, so the pattern is
    // compiled once.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,5}(?:\\.[0-9]{1,5}){2,3}")));
    const QString trimmed = text.trimmed();
    if (!pattern.match(trimmed).hasMatch())
        return std::nullopt;

    VersionNumbers numbers{0, 0, 0, 0};
    const QStringList groups = trimmed.split(QLatin1Char('.'));
    for (int i = 0; i < groups.size(); ++i) {
        // Five digits allow values up to 99999, so the range is checked here: "1.70000.0" is
        // rejected.
        const uint value = groups.at(i).toUInt();
        if (value > 65535)
            return std::nullopt;
        // The pattern allows at most four groups, so i stays below 4 and unset groups stay 0.
        numbers[size_t(i)] = value;
    }
    return numbers;
}

bool isNewer(const VersionNumbers &advertised, const VersionNumbers &current)
{
    // The fourth group is a build number: it never makes a version newer.
    for (size_t i = 0; i < 3; ++i) {
        if (advertised[i] != current[i])
            return advertised[i] > current[i];
    }
    return false;
}

// Calls registerUpdateResultType during static initialisation of this translation unit.
[[maybe_unused]] const int kUpdateResultTypeRegistered = registerUpdateResultType();

} // namespace

int registerUpdateResultType()
{
    return qRegisterMetaType<UpdateResult>("UpdateResult");
}

UpdateResult evaluateUpdate(const QString &currentVersion, const QJsonObject &entryDocument)
{
    UpdateResult result;
    result.advertisedVersion = entryDocument.value(QStringLiteral("windows_client_ver")).toString().trimmed();

    const std::optional<VersionNumbers> advertised = parseVersion(result.advertisedVersion);
    if (advertised) {
        result.advertisedVersion = QStringLiteral("%1.%2.%3")
                                       .arg((*advertised)[0])
                                       .arg((*advertised)[1])
                                       .arg((*advertised)[2]);
    }
    const std::optional<VersionNumbers> current = parseVersion(currentVersion);
    if (!advertised || !current) {
        result.message = QStringLiteral("无法确认更新：服务器返回的版本信息缺失或格式不正确。请稍后重试。");
        return result;
    }

    if (!isNewer(*advertised, *current)) {
        result.state = 1;
        // Shows currentVersion as it was passed in, not normalised.
        result.message = QStringLiteral("当前版本 %1，无需更新。").arg(currentVersion);
        return result;
    }

    const QString downloadUrl =
        entryDocument.value(QStringLiteral("windows_client_download_url")).toString().trimmed();
    // The download address is only read once the advertised version is known to be newer.
    if (!isWebUrl(downloadUrl)) {
        result.message = QStringLiteral("发现新版本 %1，但服务器尚未提供有效的下载地址。请稍后重试。")
                             .arg(result.advertisedVersion);
        return result;
    }
    result.state = 2;
    result.downloadUrl = downloadUrl;
    result.message = QStringLiteral("发现新版本 %1，当前版本为 %2。点击“前往下载”在浏览器中下载。")
                         .arg(result.advertisedVersion, currentVersion);
    return result;
}

bool isWebUrl(const QString &text)
{
    // Checked before trimming, because trimmed() would remove a leading or trailing line break
    // that the raw text carries.
    if (text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')))
        return false;
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme();
    // A relative or malformed text has an empty scheme or fails StrictMode parsing, so it is
    // rejected here.
    return url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http"))
        && !url.host().isEmpty() && url.userInfo().isEmpty();
}
