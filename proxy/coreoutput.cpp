/*
 * Buffers the core's merged output and cuts it at newline bytes into cleaned text lines. Bytes
 * after the last newline stay in m_pending until a later append() completes them.
 */
#include "proxy/coreoutput.h"

#include <QRegularExpression>

namespace {

constexpr int kMaxPendingBytes = 16384;
constexpr int kKeptPendingBytes = 4096;

// CSI sequences ("\x1b[31m", "\x1b[0K"): the core colours its level words even when
// its output is not a terminal.
const QRegularExpression &escapeSequence()
{
    static const QRegularExpression pattern(QStringLiteral("\\x1b\\[[0-?]*[ -/]*[@-~]"));
    return pattern;
}

} // namespace

QString CoreOutput::cleanLine(const QByteArray &line)
{
    QString text = QString::fromUtf8(line);
    // The regex runs only on lines that contain an escape byte.
    if (text.contains(QChar(0x1b)))
        text.remove(escapeSequence());
    return text.trimmed();
}

QStringList CoreOutput::append(const QByteArray &bytes)
{
    m_pending.append(bytes);
    QStringList lines;
    int start = 0;
    for (int end = m_pending.indexOf('\n'); end >= 0; end = m_pending.indexOf('\n', start)) {
        const QString line = cleanLine(m_pending.mid(start, end - start));
        if (!line.isEmpty())
            lines.append(line);
        start = end + 1;
    }
    m_pending.remove(0, start);
    // Example: 20000 bytes without a newline shrink to their last 4096, and the rest of that line
    // is lost.
    if (m_pending.size() > kMaxPendingBytes)
        m_pending = m_pending.right(kKeptPendingBytes);
    return lines;
}
