#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

// The outcome of one update check, passed from the checker to whoever shows it.
struct UpdateResult
{
    // 0: the check failed or could not decide; 1: up to date; 2: a newer version with a
    // usable download address.
    int state = 0;
    // The version the service advertises, normalised to "major.minor.patch" when it
    // parses; may be empty.
    QString advertisedVersion;
    // Trimmed download page address; only set in state 2.
    QString downloadUrl;
    // What the user is told, for every outcome.
    QString message;
};
Q_DECLARE_METATYPE(UpdateResult)

// Registers UpdateResult under its own name so that it travels through queued
// connections. Runs once when this file's object is linked in; calling it again is
// harmless.
int registerUpdateResultType();

// Compares the entry document's "windows_client_ver" with the running version and picks
// the download address from "windows_client_download_url". Pure: no I/O, no state.
UpdateResult evaluateUpdate(const QString &currentVersion, const QJsonObject &entryDocument);

// True for an absolute http(s) address with a host and no user name or password, and
// without a line break anywhere. Every address that came from the service goes through
// this check before it is opened or shown as a link.
bool isWebUrl(const QString &text);
