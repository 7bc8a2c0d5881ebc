#pragma once

#include <QtGlobal>

class QLocalSocket;

namespace tirvo {

// Whether the process at the other end of a connected local socket runs as `uid`: the
// kernel's word on who made the other end. The socket's path alone proves nothing: a process
// that took it while its owner was away would sit behind it just the same.
bool localPeerRunsAs(const QLocalSocket &socket, uint uid);

} // namespace tirvo
