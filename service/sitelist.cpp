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

QStringList updateCheckEntryUrls(const QString &builtInSite)
{
    // Discovery takes the list exactly as stored, because it stores it back with the
    // answering site swapped to the front and every other entry, empty ones included, left
    // in its place. The update check only reads the list, so it forgives what a hand-edited
    // setting may hold (empty entries, spaces, a trailing "/"), and it asks two stored sites
    // at most, so that the built-in one always gets its turn among the checker's sources.
    QStringList sites = settingString(kSiteListKey).split(QLatin1Char(','), Qt::SkipEmptyParts).mid(0, 2);
    sites.append(builtInSite);
    sites.removeDuplicates();
    QStringList urls;
    for (const QString &site : qAsConst(sites)) {
        // The document's path brings its own leading "/", so one at the end of the site goes.
        QString base = site.trimmed();
        if (base.endsWith(QLatin1Char('/')))
            base.chop(1);
        urls.append(entryDocumentUrl(base));
    }
    return urls;
}
