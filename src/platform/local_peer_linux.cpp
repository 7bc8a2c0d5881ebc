/*
 * Matches the uid the kernel holds for a Unix socket's peer against the uid a PeerAccount carries.
 */
#include "platform/local_peer.h"

#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

namespace tirvo {

PeerAccount PeerAccount::system()
{
    PeerAccount account;
    account.m_uid = 0;
    return account;
}

PeerAccount PeerAccount::current()
{
    PeerAccount account;
    account.m_uid = ::geteuid();
    return account;
}

bool localPeerIs(const QLocalSocket &socket, const PeerAccount &account)
{
    struct ucred peer {};
    socklen_t size = sizeof peer;
    const auto fd = int(socket.socketDescriptor());
    // The uid is tested first because the last comparison dereferences it; an account without one
    // matches nobody.
    return account.m_uid && fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0
            && size == sizeof peer && peer.uid == *account.m_uid;
}

} // namespace tirvo
