#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The JSON-lines event log "client.jsonl" and the redaction that keeps secrets out of
// it. Every function is thread-safe; records are written synchronously.

// Opens the log in `directory`, or in dataDirectory() + "/logs" when it is empty.
// Creates and protects the directory and installs the Qt message handler.
bool initEventLog(const QString &directory = QString());

// Writes one record: the redacted `fields` plus event, utc, version and pid.
// Does nothing before initEventLog; a record that cannot be written is dropped.
void logEvent(const QString &name, const QJsonObject &fields = QJsonObject());

QString redactText(const QString &text);
QJsonValue redactJson(const QJsonValue &value);

// Registers a secret that redaction replaces wherever it appears. Empty values are ignored.
void addSensitiveValue(const QString &value);
// Stops redacting a value registered before, for a secret that is no longer in use and
// would otherwise keep the list (and the cost of every record) growing.
void removeSensitiveValue(const QString &value);

QString logDirectory();
QString dataDirectory();
