#pragma once

#include <optional>

class QLocalSocket;

namespace tirvo::tunneld {

// The user id of the process at the other end of a connected local socket, as the kernel
// reports it (SO_PEERCRED); nothing when it cannot be told.
std::optional<unsigned> peerUid(const QLocalSocket &socket);

} // namespace tirvo::tunneld
