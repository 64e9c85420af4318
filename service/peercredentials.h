#pragma once

#include <QtGlobal>

// True when the process at the other end of the connected local socket `descriptor`
// runs as this process's user. The socket already lives in the user's private runtime
// directory; this keeps a wrongly opened directory from handing the connection control
// of the client to someone else.
bool peerIsSameUser(qintptr descriptor);
