#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

// JSON text from outside the program (the service, the website, files on disk) read into a
// document. Text in which an object names the same member twice is refused as a whole:
// which of the two values counts is unspecified, and Qt's own parser keeps the later one
// while losing the memory of an earlier object or array for good.

// QJsonDocument::fromJson(text, error), except that duplicate member names give a null
// document with QJsonParseError::IllegalValue.
QJsonDocument parseJsonText(const QByteArray &text, QJsonParseError *error = nullptr);

// True when some object in `text` names a member twice (after undoing escapes). Text that
// is not valid JSON may give either answer.
bool hasDuplicateJsonKeys(const QByteArray &text);
