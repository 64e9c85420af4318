#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// How the login window reads what the website and the service answered, and what it
// tells the user when gateway discovery found no entry document anywhere.

// The usable gateways of an entry document's "api_gateway" array, in its order:
// non-empty strings only.
QStringList usableGateways(const QJsonArray &gateways);

// Whether the decoded text of an entry-path answer is a JSON object at all. A captive
// portal or a parked domain answers that path with a page of its own, which decodes to
// noise; such a site is one more failed site, not a document.
bool isJsonObjectText(const QString &text);

// Title and text of the box offered once every site failed, from the last failure only.
QString discoveryFailureTitle(int code);
QString discoveryFailureText(int code, const QString &message);
