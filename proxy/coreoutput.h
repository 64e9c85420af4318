#pragma once

#include <QByteArray>
#include <QStringList>

// Splits the core's merged output into lines. Bytes of an unfinished line wait for the
// rest; a writer that never ends its line cannot make the buffer grow without bound.
class CoreOutput
{
public:
    // Appends `bytes` and returns the lines they completed: decoded as UTF-8, without
    // terminal colour sequences, trimmed; empty lines are left out.
    QStringList append(const QByteArray &bytes);

    void clear() { m_pending.clear(); }
    int pendingSize() const { return m_pending.size(); }

    static QString cleanLine(const QByteArray &line);

private:
    QByteArray m_pending;
};
