/*
 * Reads the JSON-lines event log into objects and filters them by their "event" field; readEvents
 * produces the list the other two take.
 */
#include "support/eventlogreader.h"

#include <QFile>
#include <QJsonDocument>

QList<QJsonObject> readEvents(const QString &logDirectory)
{
    QList<QJsonObject> events;
    QFile log(logDirectory + QStringLiteral("/client.jsonl"));
    if (!log.open(QIODevice::ReadOnly))
        return events;
    // Blank lines are skipped; a line that does not parse as a JSON object still adds an empty
    // object, which has no event name.
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            events.append(QJsonDocument::fromJson(line).object());
    }
    return events;
}

QList<QJsonObject> eventsNamed(const QList<QJsonObject> &events, const QString &name)
{
    QList<QJsonObject> named;
    for (const QJsonObject &event : events) {
        // A record without an "event" string reads as an empty name, so it matches only an empty
        // `name`.
        if (event.value(QStringLiteral("event")).toString() == name)
            named.append(event);
    }
    return named;
}

QStringList eventNames(const QList<QJsonObject> &events, const QStringList &ignored)
{
    QStringList names;
    for (const QJsonObject &event : events) {
        const QString name = event.value(QStringLiteral("event")).toString();
        if (!ignored.contains(name))
            names.append(name);
    }
    return names;
}
