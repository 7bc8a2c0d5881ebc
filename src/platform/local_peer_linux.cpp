#include "platform/local_peer.h"

#include <QLocalSocket>

#include <sys/socket.h>

namespace tirvo {

bool localPeerRunsAs(const QLocalSocket &socket, uint uid)
{
    struct ucred peer {};
    socklen_t size = sizeof peer;
    const auto fd = int(socket.socketDescriptor());
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer
            && peer.uid == uid;
}

} // namespace tirvo
