#pragma once

#include "tunneld/core/tunnel_plan.h"
#include "tunneld/core/tunnel_platform.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QList>

#include <optional>

namespace tirvo::tunneld::win {

// A peer's endpoint as the engine takes it: an address (the caller resolves a host name) and
// a port. A null address stands for a peer without an endpoint.
struct ResolvedEndpoint
{
    QHostAddress address;
    quint16 port = 0;
};

// The one buffer WireGuardSetConfiguration takes for `plan` (see wireguard_api.h): the
// interface (its private key, the listen port when given; the peers replaced), then each
// peer (its keys, the keepalive the engine's text gives it, `endpoints[i]` when there is one,
// its allowed IPs replaced) followed by its allowed IPs. `endpoints` holds one entry a peer,
// in order; a missing or null entry is a peer without one. Empty when the plan holds what
// the engine cannot take (a key that is not 32 bytes, a port or prefix out of range), which a
// plan ConfigPolicy passed does not.
QByteArray packConfiguration(const TunnelPlan &plan, const QList<ResolvedEndpoint> &endpoints);

// The peers in what WireGuardGetConfiguration gave back; nothing when the buffer does not
// hold what its counts say (every count and size is checked against it) or an endpoint is of
// a family the engine does not use. Bytes after the last peer are not read.
std::optional<QList<PeerState>> unpackPeers(QByteArrayView bytes);

} // namespace tirvo::tunneld::win
