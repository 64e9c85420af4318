#pragma once

#include <QString>

// Renames `from` to `to` in one step that never replaces an existing `to`: false when
// `to` exists (also when it appeared a moment ago) or `from` does not. QFile::rename
// checks for the target first and may then copy over one that appeared in between.
bool renameExclusive(const QString &from, const QString &to);
