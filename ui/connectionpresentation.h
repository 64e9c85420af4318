#pragma once

#include "proxy/proxyhelper.h"

#include <QString>

// How the panel words and draws one state of the connection: the round button, its
// tooltip, the status line with its hint below, and the small chip beside the title.
// Worked out from the state alone, so every state can be checked without a core.
struct ConnectionPresentation
{
    // One of ConnectionButton::VisualState: idle, busy, connected or failed.
    int look = 0;
    // The button's tooltip, which is also its accessible name.
    QString toolTip;
    QString status;
    QString hint;
    QString chip;
    // The status line and the chip are styled by these two properties.
    bool online = false;
    bool failed = false;
    // A connection that is being ended cannot be started again until it is gone.
    bool buttonEnabled = true;
};

// What the panel has to say about the engine repairing a connection it lost. The engine
// stays Connected while it repairs, so the state alone cannot tell.
enum class RecoveryNote {
    None,
    // Traffic stopped; the engine is restarting the core or moving to another node.
    Recovering,
    // Traffic flows again on another node than the one the connection started on.
    Switched,
    // Nothing brought traffic back: the engine stopped and put the user's settings back.
    GaveUp,
};

// The presentation of `state`; `nodeName` is the service's name of the node in use, which
// the hint shows while connected. `note` changes the wording only in the states it can
// belong to (recovering and switched while connected, given up once stopped), so a late
// note never contradicts what the engine is doing.
ConnectionPresentation presentConnection(ProxyHelper::State state, const QString &nodeName,
                                         RecoveryNote note = RecoveryNote::None);
