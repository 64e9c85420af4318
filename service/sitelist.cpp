#include "service/sitelist.h"

#include "service/settings.h"

namespace {

const QString kSiteListKey = QStringLiteral("checkBaseUrl");
const QString kEntryDocumentPath = QStringLiteral("/7kglwio6/v6.html");

} // namespace

QStringList loadSiteList()
{
    const QString stored = settingString(kSiteListKey);
    if (stored.isEmpty())
        return {QString::fromLatin1(kBuiltInWebsiteUrl)};
    return stored.split(QLatin1Char(','), Qt::KeepEmptyParts, Qt::CaseSensitive);
}

void storeSiteList(const QStringList &sites)
{
    setSettingString(kSiteListKey, sites.join(QLatin1Char(',')));
}

QString entryDocumentUrl(const QString &site)
{
    return site + kEntryDocumentPath;
}
