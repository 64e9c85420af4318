#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

// Small helpers the harnesses share: the fuzzer's bytes as Qt types, and a check that
// stops the run with a message the fuzzer records as a crash.

inline QByteArray fuzzBytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

// Splits `bytes` at the first `count` line feeds: `count` lines, then the rest.
QList<QByteArray> splitFuzzLines(const QByteArray &bytes, int count);

// Aborts with `what` when `condition` is false: a broken invariant is a finding.
void fuzzCheck(bool condition, const char *what);

// A private directory for this run, removed when the process ends.
QString fuzzScratchDirectory();
