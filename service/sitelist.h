#pragma once

#include <QString>
#include <QStringList>

// The website base URLs that gateway discovery and the update check try in turn, each
// publishing the entry document (service/entrydocument.h).

// The service's public website, tried when no site list has been stored yet.
inline constexpr char kBuiltInWebsiteUrl[] = "https://www.brallenvox.com";

// The stored list (settings key "checkBaseUrl", entries joined by ","), empty entries
// kept; the built-in website alone while nothing is stored. Gateway discovery walks it.
QStringList loadSiteList();
void storeSiteList(const QStringList &sites);

// Where a site publishes the entry document: the site text followed directly by the
// document's path.
QString entryDocumentUrl(const QString &site);

// The entry document URLs an update check asks, in order: the first two non-empty
// stored sites, then `builtInSite`, each site once, trimmed and with one trailing "/"
// dropped before the document's path is added.
QStringList updateCheckEntryUrls(const QString &builtInSite);
