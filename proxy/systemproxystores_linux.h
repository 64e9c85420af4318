#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The desktop settings stores behind readSystemProxy() and writeSystemProxy(): GNOME's
// GSettings and KDE's kioslaverc. Each maps its keys to and from the same snapshot, so
// that a snapshot it read writes back to the same keys.

// A read also tells, through `unrestorable` when given, the first key that writing the
// snapshot back would not bring back as it is now (empty when every key would).
bool readGnomeProxySettings(QJsonObject *snapshot, QString *unrestorable, QString *error);
bool writeGnomeProxySettings(const QJsonObject &snapshot, QString *error);
// False when GNOME's proxy settings do not exist on this system (their schema is not
// installed), so that nothing can have changed them.
bool gnomeProxySettingsExist();

bool readKdeProxySettings(QJsonObject *snapshot, QString *unrestorable, QString *error);
bool writeKdeProxySettings(const QJsonObject &snapshot, QString *error);

// ---- shared by the stores -------------------------------------------------------------

// The snapshot's "flags" as an integer; 0 when missing, not a number or out of range.
int snapshotFlags(const QJsonValue &value);

// Splits "host:port" at the last colon, so that IPv6 hosts keep theirs. The port is
// 1 to 5 digits up to 65535; the host may be empty.
bool splitHostPort(const QString &text, QString *host, int *port);

// Sets `error` (when given) to "<message> (<cause>)" and returns false.
bool failProxyOperation(QString *error, const char *message, const QString &cause);
