#pragma once

#include "tunneld/core/tunnel_platform.h"

#include <QCoro/QCoroTask>

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace tirvo::tunneld {

// What the WireGuard engine says about its peers, read through its own interface with no
// process: wireguard-go's control socket, or generic netlink for the kernel's WireGuard.
namespace engine_state {

// wireguard-go's control socket for an interface.
QString userspaceSocket(const QString &interfaceName);

// The peers of a running wireguard-go, without blocking the event loop; nothing when it
// cannot be asked (it has gone) or has not answered within `deadline` (stopped, or stuck).
// `socketPath` is userspaceSocket()'s.
QCoro::Task<std::optional<QList<PeerState>>> readUserspaceAsync(QString socketPath, std::chrono::milliseconds deadline);
std::optional<QList<PeerState>> readKernel(const QString &interfaceName);

// The answer to a "get=1" on the control socket.
std::optional<QList<PeerState>> parseUserspaceDump(const QByteArray &reply);

} // namespace engine_state

} // namespace tirvo::tunneld
