#pragma once

#include <QString>

// Gives an existing file or directory owner-only access with nothing inherited from
// its parent. Returns false when the path is missing, is a symbolic link, belongs to
// someone else, or the access could not be narrowed. Callers treat false as a hard
// failure of their own operation.
bool protectPath(const QString &path);
