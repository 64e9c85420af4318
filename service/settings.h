#pragma once

#include <QString>

class QSettings;

// The client's persistent settings, in the platform's native settings store under
// organisation "Brallenvox", application "client6". One object for the whole process,
// created on first use; GUI thread only.
//
// A missing integer reads as 0 and a missing string as "". Every write is flushed to
// the store at once, so a crash loses nothing that was set before it.

int settingInt(const QString &key);
QString settingString(const QString &key);
void setSettingInt(const QString &key, int value);
void setSettingString(const QString &key, const QString &value);

// The application key and signing secret the client shares with the service. They are
// settings (keys "appKey" and "signSecret") so that a deployment can rotate them
// without a new build; a missing or empty value falls back to the shipped one. The
// secret is registered with the event log's redaction whenever it is read.
QString apiApplicationKey();
QString apiSigningSecret();

// The settings object itself, for callers that need more than the accessors above.
QSettings &applicationSettings();
