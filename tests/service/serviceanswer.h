#pragma once

#include "service/httputils.h"

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QList>
#include <QSignalSpy>
#include <QTest>

// What one request brought back through HttpUtils::sendJsonRespons().
struct Answer
{
    QJsonObject json;
    int code = -1;
};

// Records everything a client emits from its creation on. waitUntilSettled() returns once
// the client has nothing in flight any more (no request unanswered, no renewal under
// way), so a second answer to one request would already be counted: no fixed wait.
class AnswerRecorder
{
public:
    explicit AnswerRecorder(HttpUtils &client)
        : m_client(client), m_answers(&client, &HttpUtils::sendJsonRespons), m_invalid(&client, &HttpUtils::tokenInvalid)
    {
    }

    // False when the client still has something in flight after `timeoutMs`.
    bool waitUntilSettled(int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (m_client.hasRequestsInFlight()) {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(10);
        }
        return true;
    }

    QList<Answer> answers() const
    {
        QList<Answer> result;
        for (const QList<QVariant> &arguments : m_answers)
            result.append({arguments.at(0).toJsonObject(), arguments.at(1).toInt()});
        return result;
    }
    int tokenInvalidCount() const { return m_invalid.size(); }

private:
    HttpUtils &m_client;
    QSignalSpy m_answers;
    QSignalSpy m_invalid;
};

// Waits for the one answer of the requests the client has in flight; code -1 when none
// arrives, when more than one does, or when the client is not done within `timeoutMs`.
inline Answer waitForAnswer(HttpUtils &client, int timeoutMs = 10000)
{
    AnswerRecorder recorder(client);
    if (!recorder.waitUntilSettled(timeoutMs))
        return Answer();
    const QList<Answer> answers = recorder.answers();
    return answers.size() == 1 ? answers.first() : Answer();
}
