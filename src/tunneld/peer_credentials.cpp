/*
 * Reads the credentials of a local socket's peer from the kernel and passes on only its uid.
 */
#include "tunneld/peer_credentials.h"

#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/types.h>

namespace tirvo::tunneld {

std::optional<unsigned> peerUid(const QLocalSocket &socket)
{
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0)
        return std::nullopt;
    ucred cred{};
    socklen_t length = sizeof(cred);
    // A short answer counts as a failure, so the zeroed struct is never read as uid 0, which is
    // root.
    if (getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred))
        return std::nullopt;
    return unsigned(cred.uid);
}

} // namespace tirvo::tunneld
