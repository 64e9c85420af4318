/*
 * Compares the peer's SO_PEERCRED user id with this process's effective user id; a failed or short
 * read counts as another user.
 */
#include "service/peercredentials.h"

#include <sys/socket.h>
#include <unistd.h>

bool peerIsSameUser(qintptr descriptor)
{
    struct ucred credentials = {};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof(credentials))
        return false;
    return credentials.uid == ::geteuid();
}
