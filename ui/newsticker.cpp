#include "ui/newsticker.h"

#include <QJsonValue>

namespace {

// Blank characters an announcement scrolls in behind.
constexpr int kTickerLeadIn = 20;

// Where the ticker is inside the current announcement. It belongs to the process, not
// to a session: signing in again continues the scrolling where it was.
struct TickerScroll
{
    QString text;
    int position = 0;
};

TickerScroll &tickerScroll()
{
    static TickerScroll scroll;
    return scroll;
}

QString oneLineAnnouncement(const QJsonValue &announcement)
{
    return announcement.toString().remove(QLatin1Char('\n'));
}

} // namespace

bool NewsTicker::adopt(const QJsonObject &answer, int returnCode)
{
    const QString results = QStringLiteral("results");
    if (returnCode != 200 || !answer.contains(results))
        return false;
    m_announcements = answer.value(results).toArray();
    return true;
}

QString NewsTicker::currentLine() const
{
    if (m_announcements.isEmpty())
        return QString();
    const int shown = m_index < m_announcements.size() ? m_index : 0;
    return oneLineAnnouncement(m_announcements.at(shown));
}

std::optional<QString> NewsTicker::tick()
{
    if (m_announcements.isEmpty())
        return std::nullopt;
    TickerScroll &scroll = tickerScroll();
    if (m_index < 0 || m_index >= m_announcements.size()) {
        m_index = 0;
        scroll.position = 0;
        return std::nullopt;
    }
    // Each announcement enters from the right edge and leaves one character per tick.
    scroll.text = QString(kTickerLeadIn, QLatin1Char(' ')) + oneLineAnnouncement(m_announcements.at(m_index));
    if (scroll.position > scroll.text.size()) {
        ++m_index;
        scroll.position = 0;
        return std::nullopt;
    }
    const QString shown = QLatin1Char(' ') + scroll.text.mid(scroll.position);
    ++scroll.position;
    return shown;
}

void NewsTicker::clear()
{
    m_announcements = QJsonArray();
}
