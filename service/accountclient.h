#pragma once

#include "service/httputils.h"
#include "service/session.h"

// A client for the signed-in account's requests, owned by `owner`: an answer goes to
// `onReply` and a refused token to `onRefused` (a signal will do). Either is dropped when
// the account that asked has signed out since: it is not the next account's.
template <typename Owner>
HttpUtils *newAccountClient(Owner *owner, void (Owner::*onReply)(const QJsonObject &, int),
                            void (Owner::*onRefused)())
{
    auto *client = new HttpUtils(owner);
    const quint64 generation = accountGeneration();
    QObject::connect(client, &HttpUtils::sendJsonRespons, owner,
                     [owner, onReply, generation](const QJsonObject &returnJson, int returnCode) {
                         if (generation == accountGeneration())
                             (owner->*onReply)(returnJson, returnCode);
                     });
    QObject::connect(client, &HttpUtils::tokenInvalid, owner, [owner, onRefused, generation] {
        if (generation == accountGeneration())
            (owner->*onRefused)();
    });
    return client;
}
