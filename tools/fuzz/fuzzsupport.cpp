/*
 * Implements the shared harness helpers: splitting input into lines, aborting on a broken
 * invariant, and a per-process scratch directory.
 */
#include "fuzzsupport.h"

#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

QList<QByteArray> splitFuzzLines(const QByteArray &bytes, int count)
{
    QList<QByteArray> parts;
    int start = 0;
    for (int i = 0; i < count; ++i) {
        const int end = bytes.indexOf('\n', start);
        // Without enough line feeds, the rest fills one part and later parts come out empty, so
        // there are always count+1 parts: "a\nb" with count 2 gives "a", "b", "".
        if (end < 0) {
            parts.append(bytes.mid(start));
            start = bytes.size();
            continue;
        }
        parts.append(bytes.mid(start, end - start));
        start = end + 1;
    }
    parts.append(bytes.mid(start));
    return parts;
}

void fuzzCheck(bool condition, const char *what)
{
    if (condition)
        return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

QString fuzzScratchDirectory()
{
    // Created on the first call and shared by every later call.
    static QTemporaryDir directory;
    return directory.path();
}
