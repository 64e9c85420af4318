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

// The presentation of `state`; `nodeName` is the service's name of the node in use, which
// the hint shows while connected.
ConnectionPresentation presentConnection(ProxyHelper::State state, const QString &nodeName);
