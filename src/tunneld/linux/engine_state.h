#pragma once

#include <QCoro/QCoroTask>

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace tirvo::tunneld {

// What the WireGuard engine says about its peers, read through its own interface with no
// process: wireguard-go's control socket, or generic netlink for the kernel's WireGuard.
struct PeerState
{
    QByteArray publicKey;   // 32 raw bytes
    QString endpoint;       // "192.0.2.1:51820", "[2001:db8::1]:51820"; empty when none
    qint64 lastHandshake = 0; // seconds since the epoch, 0 for none
    qint64 rxBytes = 0;
    qint64 txBytes = 0;
    qint64 lastHandshakeNanos = 0; // the part of a second of lastHandshake
    // The last handshake in milliseconds since the epoch, 0 for none.
    qint64 lastHandshakeMs() const { return lastHandshake * 1000 + lastHandshakeNanos / 1000000; }
};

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
