#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// The service's announcements as one scrolling line: the list of the last answer, which
// announcement is on, and how far it has scrolled. It only produces text; the panel owns
// the button that shows it and the timer that drives it.
class NewsTicker
{
public:
    // Takes the list of an announcement answer, an empty one included. False when the
    // answer carries no list (a failed or refused request): what was shown stays.
    bool adopt(const QJsonObject &answer, int returnCode);
    bool isEmpty() const { return m_announcements.isEmpty(); }
    // The announcement on now as one line, shown whole as soon as a list arrives.
    QString currentLine() const;
    // One step of the scrolling: the button's next text, or nothing when it stays as it is.
    std::optional<QString> tick();
    // A new session starts with the first announcement.
    void restart() { m_index = 0; }
    // Signing out leaves nothing of the account's announcements behind.
    void clear();

private:
    QJsonArray m_announcements;
    int m_index = 0;
};
