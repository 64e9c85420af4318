#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// Every record of the event log "client.jsonl" in `logDirectory`, oldest first; none when
// the file is missing.
QList<QJsonObject> readEvents(const QString &logDirectory);
// The records named `name`.
QList<QJsonObject> eventsNamed(const QList<QJsonObject> &events, const QString &name);
// The event names, leaving out the ones in `ignored`.
QStringList eventNames(const QList<QJsonObject> &events, const QStringList &ignored = QStringList());
