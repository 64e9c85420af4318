#pragma once

#include "service/httputils.h"

#include <QJsonObject>
#include <QSignalSpy>

// What one request brought back through HttpUtils::sendJsonRespons().
struct Answer
{
    QJsonObject json;
    int code = -1;
};

// Waits for the one answer of a request; code -1 when none or more than one arrive.
inline Answer waitForAnswer(HttpUtils &client, int timeoutMs = 10000)
{
    QSignalSpy answers(&client, &HttpUtils::sendJsonRespons);
    if (!answers.wait(timeoutMs) || answers.size() != 1)
        return Answer();
    return {answers.first().at(0).toJsonObject(), answers.first().at(1).toInt()};
}
