#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The current user's system proxy settings as one snapshot object with the members
// "flags" (1 direct, 2 proxy, 4 configuration script URL, 8 auto-detect, combined),
// "server", "bypass" and "pac". Two snapshots are equal when the objects are equal.

// Fills `snapshot` from the system; leaves it unchanged on failure.
bool readSystemProxy(QJsonObject *snapshot, QString *error = nullptr);

// Makes the system use `snapshot`; true only when the store now holds it.
bool writeSystemProxy(const QJsonObject &snapshot, QString *error = nullptr);

// The settings store the two functions above use for this session, as a short name that
// can be recorded and handed back: a later session may pick another store and still
// has to put back the one that was changed.
QString systemProxyStore();
// True when `store` is a name systemProxyStore() can return on this system.
bool isSystemProxyStore(const QString &store);
// As above, in the store named `store`; false when it names none.
bool readSystemProxy(const QString &store, QJsonObject *snapshot, QString *error = nullptr);
bool writeSystemProxy(const QString &store, const QJsonObject &snapshot, QString *error = nullptr);
// As readSystemProxy(store, ...), and fails unless writing the snapshot back would bring
// the store's settings back exactly as they are now: a snapshot that a restore depends on
// must be one it can put back.
bool readRestorableSystemProxy(const QString &store, QJsonObject *snapshot, QString *error = nullptr);
// Every store that exists on this system, by the names systemProxyStore() returns: a
// store that does not exist (GNOME's without its schema) cannot have been changed.
QStringList systemProxyStores();

// True when `snapshot` is one this client could have written: exactly the members
// "flags" (a whole number made of the four bits above), "server", "bypass" and "pac"
// (strings).
bool isValidProxySnapshot(const QJsonObject &snapshot);
