#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

// JSON text from outside the program (the service, the website, files on disk) read into a
// document. Text in which an object names the same member twice is refused as a whole:
// which of the two values counts is unspecified, and Qt's own parser keeps the later one
// while losing the memory of an earlier object or array for good.

enum class JsonTextCheck {
    Plain,              // every object names each member once
    DuplicateMember,    // some object names a member twice (after undoing escapes)
    UnreadableString,   // a string JSON does not allow: an unknown escape, a broken \u
                        // escape, bytes that are not UTF-8, or no closing quote
};

// QJsonDocument::fromJson(text, error), except that text checkJsonText() does not call
// Plain gives a null document with QJsonParseError::IllegalValue.
QJsonDocument parseJsonText(const QByteArray &text, QJsonParseError *error = nullptr);

// Looks at every member name before Qt's parser does. Qt reads some strings JSON forbids
// leniently ("\q" as "q"), so a name the check cannot read the way JSON spells it could
// hide a duplicate from it: such text is refused rather than guessed at. Text that is not
// JSON in other ways may give any answer; the parser refuses it in any case.
JsonTextCheck checkJsonText(const QByteArray &text);
