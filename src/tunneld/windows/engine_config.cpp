/*
 * Turns a tunnel plan into the one byte buffer the engine is configured with, and reads the buffer
 * it gives back into a list of peer states. Both walk the same layout: an interface struct, then
 * for each peer a peer struct directly followed by its allowed-IP structs, with counts saying how
 * many follow. Packing gives up with an empty buffer at the first value that does not convert;
 * unpacking gives up with nothing at the first part it cannot read. No state is kept between
 * calls.
 */
#include "tunneld/windows/engine_config.h"

#include "tunneld/windows/wireguard_api.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

namespace tirvo::tunneld::win {

namespace {

// A character outside the base64 alphabet fails the whole key instead of being skipped, and so
// does a decoded length other than kWgKeyLength. The key is written only on success.
bool decodeKey(const QString &base64, std::uint8_t (&key)[kWgKeyLength])
{
    const auto decoded = QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != qsizetype(kWgKeyLength))
        return false;
    std::memcpy(key, decoded.decoded.constData(), kWgKeyLength);
    return true;
}

// "25" → 25; nothing for what is not a number of 16 bits.
std::optional<std::uint16_t> port16(const QString &text)
{
    bool ok = false;
    // An empty text, "-1" and "25x" fail the conversion; "65535" passes and "65536" fails the
    // range check.
    const uint value = text.toUInt(&ok);
    if (!ok || value > std::numeric_limits<std::uint16_t>::max())
        return std::nullopt;
    return std::uint16_t(value);
}

void setEndpoint(WgSockaddrInet &to, const ResolvedEndpoint &endpoint)
{
    if (endpoint.address.protocol() == QAbstractSocket::IPv4Protocol) {
        to.ipv4.family = kWgAfInet;
        to.ipv4.port = qToBigEndian(endpoint.port);
        qToBigEndian(endpoint.address.toIPv4Address(), to.ipv4.address.bytes);
    } else {
        to.ipv6.family = kWgAfInet6;
        to.ipv6.port = qToBigEndian(endpoint.port);
        const Q_IPV6ADDR address = endpoint.address.toIPv6Address();
        std::memcpy(to.ipv6.address.bytes, address.c, sizeof to.ipv6.address.bytes);
    }
}

// "10.0.0.0/8", "fd00::/64", or a bare address (its host length).
std::optional<WIREGUARD_ALLOWED_IP> allowedIp(const QString &block)
{
    QHostAddress address;
    int length = -1;
    if (block.contains(u'/')) {
        std::tie(address, length) = QHostAddress::parseSubnet(block);
    } else {
        address = QHostAddress(block);
        length = address.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128;
    }
    WIREGUARD_ALLOWED_IP ip{};
    if (address.protocol() == QAbstractSocket::IPv4Protocol && length >= 0 && length <= 32) {
        ip.AddressFamily = kWgAfInet;
        qToBigEndian(address.toIPv4Address(), ip.Address.v4.bytes);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol && length >= 0 && length <= 128) {
        ip.AddressFamily = kWgAfInet6;
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(ip.Address.v6.bytes, bytes.c, sizeof ip.Address.v6.bytes);
    } else {
        return std::nullopt;
    }
    ip.Cidr = std::uint8_t(length);
    return ip;
}

template <typename T>
void append(QByteArray &out, const T &value)
{
    out.append(reinterpret_cast<const char *>(&value), qsizetype(sizeof value));
}

// The struct at `offset`, when the buffer holds all of it.
template <typename T>
std::optional<T> readAt(QByteArrayView bytes, qsizetype offset)
{
    if (offset < 0 || bytes.size() - offset < qsizetype(sizeof(T)))
        return std::nullopt;
    T value;
    // The offset need not be aligned for T, so the bytes are copied rather than read through a
    // cast pointer.
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// An empty text says that the peer has no endpoint, while nothing says that its family is unknown:
// unpackPeers keeps the first and refuses the whole buffer on the second. Brackets set an IPv6
// address apart from the port, as in "[fd00::1]:51820".
std::optional<QString> endpointText(const WgSockaddrInet &endpoint)
{
    switch (endpoint.family) {
    case kWgAfUnspec:
        return QString();
    case kWgAfInet: {
        const QHostAddress address(qFromBigEndian<quint32>(endpoint.ipv4.address.bytes));
        return address.toString() + u':' + QString::number(qFromBigEndian(endpoint.ipv4.port));
    }
    case kWgAfInet6: {
        const QHostAddress address(endpoint.ipv6.address.bytes);
        return QStringLiteral("[%1]:%2").arg(address.toString()).arg(qFromBigEndian(endpoint.ipv6.port));
    }
    default:
        return std::nullopt;
    }
}

// A count above the largest qint64 is held at that maximum, where a plain cast would turn it
// negative.
qint64 counter(std::uint64_t value)
{
    return qint64(std::min<std::uint64_t>(value, std::numeric_limits<qint64>::max()));
}

} // namespace

QByteArray packConfiguration(const TunnelPlan &plan, const QList<ResolvedEndpoint> &endpoints)
{
    QByteArray out;
    WIREGUARD_INTERFACE interface{};
    interface.Flags = WIREGUARD_INTERFACE_HAS_PRIVATE_KEY | WIREGUARD_INTERFACE_REPLACE_PEERS;
    if (!decodeKey(plan.privateKey, interface.PrivateKey))
        return {};
    if (!plan.listenPort.isEmpty()) {
        const std::optional<std::uint16_t> port = port16(plan.listenPort);
        if (!port)
            return {};
        interface.Flags |= WIREGUARD_INTERFACE_HAS_LISTEN_PORT;
        interface.ListenPort = *port;
    }
    // The count goes out ahead of the peers, so the loop has to append one peer struct for each. A
    // peer that does not convert therefore drops the whole buffer and is not skipped.
    interface.PeersCount = std::uint32_t(plan.peers.size());
    append(out, interface);

    for (qsizetype i = 0; i < plan.peers.size(); ++i) {
        const TunnelPlan::Peer &given = plan.peers[i];
        WIREGUARD_PEER peer{};
        peer.Flags = WIREGUARD_PEER_HAS_PUBLIC_KEY | WIREGUARD_PEER_HAS_PERSISTENT_KEEPALIVE
                | WIREGUARD_PEER_REPLACE_ALLOWED_IPS;
        if (!decodeKey(given.publicKey, peer.PublicKey))
            return {};
        if (!given.presharedKey.isEmpty()) {
            if (!decodeKey(given.presharedKey, peer.PresharedKey))
                return {};
            peer.Flags |= WIREGUARD_PEER_HAS_PRESHARED_KEY;
        }
        // As the engine's text has it (TunnelPlan::wgConfig): every peer keeps alive, at its
        // own interval or ours, so that the first handshake comes at once.
        const std::optional<std::uint16_t> keepalive =
                given.keepalive.toInt() > 0 ? port16(given.keepalive) : std::uint16_t(TunnelPlan::kKeepaliveSeconds);
        // Empty text, "0" and text that is no number took the default above. What is refused here
        // is a positive interval that does not fit 16 bits, such as "70000".
        if (!keepalive)
            return {};
        peer.PersistentKeepalive = *keepalive;
        if (i < endpoints.size() && !endpoints[i].address.isNull()) {
            peer.Flags |= WIREGUARD_PEER_HAS_ENDPOINT;
            setEndpoint(peer.Endpoint, endpoints[i]);
        }
        // Gathered apart because the peer struct, which holds their count, has to stand before
        // them: two blocks give one WIREGUARD_PEER and then two WIREGUARD_ALLOWED_IP.
        QByteArray ips;
        for (const QString &block : given.allowedIps) {
            const std::optional<WIREGUARD_ALLOWED_IP> ip = allowedIp(block);
            if (!ip)
                return {};
            append(ips, *ip);
        }
        peer.AllowedIPsCount = std::uint32_t(given.allowedIps.size());
        append(out, peer);
        out.append(ips);
    }
    return out;
}

std::optional<QList<PeerState>> unpackPeers(QByteArrayView bytes)
{
    const std::optional<WIREGUARD_INTERFACE> interface = readAt<WIREGUARD_INTERFACE>(bytes, 0);
    if (!interface)
        return std::nullopt;
    qsizetype offset = qsizetype(sizeof(WIREGUARD_INTERFACE));
    // Each peer takes a whole struct: a count the buffer cannot hold is refused before any
    // list is sized by it.
    if (interface->PeersCount > std::uint64_t(bytes.size() - offset) / sizeof(WIREGUARD_PEER))
        return std::nullopt;
    QList<PeerState> peers;
    peers.reserve(qsizetype(interface->PeersCount));
    for (std::uint32_t i = 0; i < interface->PeersCount; ++i) {
        const std::optional<WIREGUARD_PEER> peer = readAt<WIREGUARD_PEER>(bytes, offset);
        if (!peer)
            return std::nullopt;
        offset += qsizetype(sizeof(WIREGUARD_PEER));
        // Dividing the bytes left, rather than multiplying the count, keeps the check from
        // overflowing. The allowed IPs are then stepped over unread, which brings the offset to
        // the next peer.
        if (peer->AllowedIPsCount > std::uint64_t(bytes.size() - offset) / sizeof(WIREGUARD_ALLOWED_IP))
            return std::nullopt;
        offset += qsizetype(peer->AllowedIPsCount) * qsizetype(sizeof(WIREGUARD_ALLOWED_IP));

        const std::optional<QString> endpoint = endpointText(peer->Endpoint);
        if (!endpoint)
            return std::nullopt;
        PeerState state;
        state.publicKey = QByteArray(reinterpret_cast<const char *>(peer->PublicKey), qsizetype(kWgKeyLength));
        state.endpoint = *endpoint;
        state.rxBytes = counter(peer->RxBytes);
        state.txBytes = counter(peer->TxBytes);
        // A time before 1970 is no handshake of this tunnel's.
        if (peer->LastHandshake > kWgUnixEpochIn100ns) {
            // The engine counts in steps of 100 ns. 15,000,005 steps past 1970 give 1 second and a
            // rest of 5,000,005 steps, which is 500,000,500 ns.
            const std::uint64_t since1970 = peer->LastHandshake - kWgUnixEpochIn100ns;
            state.lastHandshake = qint64(since1970 / 10'000'000);
            state.lastHandshakeNanos = qint64(since1970 % 10'000'000) * 100;
        }
        peers.append(state);
    }
    return peers;
}

} // namespace tirvo::tunneld::win
