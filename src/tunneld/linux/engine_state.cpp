/*
 * Asks a WireGuard engine for its peers' keys, endpoints, handshake times and byte counters, in
 * one of two ways. A userspace engine is asked over its local socket and answers in "key=value"
 * lines; the kernel's is asked over generic netlink and answers in nested attributes. Both end in
 * the same list of PeerState, where an empty list means an engine without peers and no list means
 * that it gave no usable answer.
 */
#include "tunneld/linux/engine_state.h"

#include "tunneld/linux/netlink.h"

#include <QCoro/QCoroSignal>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QLocalSocket>

#include <linux/genetlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace tirvo::tunneld::engine_state {

namespace {

// Bounds the memory one answer can take. A dump cut off here lacks its closing "errno" line, so
// parseUserspaceDump turns it down.
constexpr qsizetype kMaxDumpBytes = 4 * 1024 * 1024;

QString endpointText(const char *data, std::size_t size)
{
    // The family decides which sockaddr the bytes hold, and each size is checked before its copy.
    // Copying avoids reading through a pointer that may not be aligned for the struct.
    sa_family_t family = 0;
    if (size < sizeof family)
        return {};
    std::memcpy(&family, data, sizeof family);
    if (family == AF_INET && size >= sizeof(sockaddr_in)) {
        sockaddr_in v4;
        std::memcpy(&v4, data, sizeof v4);
        // Address and port come in network byte order, while QHostAddress takes an IPv4 number in
        // the host's.
        return QHostAddress(ntohl(v4.sin_addr.s_addr)).toString() + u':' + QString::number(ntohs(v4.sin_port));
    }
    if (family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
        sockaddr_in6 v6;
        std::memcpy(&v6, data, sizeof v6);
        return u'[' + QHostAddress(v6.sin6_addr.s6_addr).toString() + u"]:"_qs + QString::number(ntohs(v6.sin6_port));
    }
    return {};
}

// The kernel hands out generic netlink family numbers as modules register, so WireGuard's has to
// be looked up by name; nothing when it has none.
std::optional<std::uint16_t> wireguardFamily()
{
    genlmsghdr header{};
    header.cmd = CTRL_CMD_GETFAMILY;
    header.version = 1;
    netlink::Request request(GENL_ID_CTRL, NLM_F_REQUEST, &header, sizeof header);
    // sizeof counts the closing zero, which the name is sent with.
    request.put(CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME, sizeof WG_GENL_NAME);
    std::optional<std::uint16_t> id;
    netlink::exchange(NETLINK_GENERIC, request, [&](const nlmsghdr *message) {
        netlink::forEachAttribute(message, GENL_HDRLEN, [&](std::uint16_t type, const char *data, std::size_t size) {
            if (type == CTRL_ATTR_FAMILY_ID && size == 2) {
                std::uint16_t value;
                std::memcpy(&value, data, 2);
                id = value;
            }
        });
    });
    return id;
}

void readPeer(const char *data, std::size_t size, QList<PeerState> &peers)
{
    PeerState peer;
    netlink::forEachAttribute(data, size, [&](std::uint16_t type, const char *value, std::size_t length) {
        if (type == WGPEER_A_PUBLIC_KEY && length == WG_KEY_LEN) {
            peer.publicKey = QByteArray(value, WG_KEY_LEN);
        } else if (type == WGPEER_A_ENDPOINT) {
            peer.endpoint = endpointText(value, length);
        } else if (type == WGPEER_A_LAST_HANDSHAKE_TIME && length >= sizeof(std::int64_t)) {
            std::int64_t seconds;
            std::memcpy(&seconds, value, sizeof seconds);
            peer.lastHandshake = seconds;
            if (length >= 2 * sizeof(std::int64_t)) { // struct __kernel_timespec
                std::int64_t nanos;
                std::memcpy(&nanos, value + sizeof seconds, sizeof nanos);
                // A fraction outside one second becomes 0, so that lastHandshakeMs stays within
                // the second the engine named.
                peer.lastHandshakeNanos = nanos >= 0 && nanos < 1000000000 ? nanos : 0;
            }
        } else if ((type == WGPEER_A_RX_BYTES || type == WGPEER_A_TX_BYTES) && length == sizeof(std::uint64_t)) {
            std::uint64_t bytes;
            std::memcpy(&bytes, value, sizeof bytes);
            (type == WGPEER_A_RX_BYTES ? peer.rxBytes : peer.txBytes) = qint64(bytes);
        }
    });
    if (peer.publicKey.isEmpty())
        return;
    // A peer with many allowed addresses comes in parts, each naming the peer again.
    for (PeerState &known : peers) {
        // The part that came first is kept whole; a later one may lack the counters and must not
        // replace them with zeros.
        if (known.publicKey == peer.publicKey)
            return;
    }
    peers.append(peer);
}

} // namespace

QString userspaceSocket(const QString &interfaceName)
{
    return QStringLiteral("/var/run/wireguard/%1.sock").arg(interfaceName);
}

std::optional<QList<PeerState>> parseUserspaceDump(const QByteArray &reply)
{
    QList<PeerState> peers;
    bool answered = false;
    for (const QByteArray &line : reply.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0)
            continue;
        const QByteArray key = line.left(eq);
        const QByteArray value = line.mid(eq + 1);
        if (key == "errno") {
            // Only "errno=0" makes the dump valid. A reply that breaks off before this line leaves
            // `answered` false, whatever peers were read.
            answered = value == "0";
            break;
        }
        if (key == "public_key") {
            const QByteArray raw = QByteArray::fromHex(value);
            // A key that does not decode to 32 bytes voids the whole dump; skipping it would
            // credit the lines after it to the peer before.
            if (raw.size() != WG_KEY_LEN)
                return std::nullopt;
            // Each "public_key" line opens a new peer, and the lines up to the next one fill it
            // in.
            peers.append(PeerState{raw, {}, 0, 0, 0});
            continue;
        }
        if (peers.isEmpty())
            continue; // the interface's own lines
        PeerState &peer = peers.last();
        if (key == "endpoint")
            peer.endpoint = QString::fromLatin1(value);
        else if (key == "last_handshake_time_sec")
            peer.lastHandshake = value.toLongLong();
        else if (key == "last_handshake_time_nsec")
            peer.lastHandshakeNanos = std::clamp(value.toLongLong(), 0LL, 999999999LL);
        else if (key == "rx_bytes")
            peer.rxBytes = value.toLongLong();
        else if (key == "tx_bytes")
            peer.txBytes = value.toLongLong();
    }
    if (!answered)
        return std::nullopt;
    return peers;
}

// The path is taken by value because the coroutine outlives the call that started it.
QCoro::Task<std::optional<QList<PeerState>>> readUserspaceAsync(QString socketPath, std::chrono::milliseconds deadline)
{
    // One deadline covers connecting and reading together: of 1000 ms, a connect that took 300
    // leaves 700 for the answer.
    const QDeadlineTimer until(deadline);
    const auto left = [&until] { return std::chrono::milliseconds(std::max<qint64>(until.remainingTime(), 0)); };
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    // Signals are only waited for after the state they would bring has been checked.
    while (socket.state() == QLocalSocket::ConnectingState && !until.hasExpired())
        co_await qCoro(&socket, &QLocalSocket::stateChanged, left());
    if (socket.state() != QLocalSocket::ConnectedState)
        co_return std::nullopt;
    socket.write("get=1\n\n");
    QByteArray reply;
    // The answer ends with "errno=N" and a blank line.
    while (!reply.contains("\n\n") && reply.size() < kMaxDumpBytes) {
        // Bytes already in the buffer are read before the deadline or the connection is looked at,
        // so an answer followed at once by a hang-up still counts.
        if (socket.bytesAvailable() == 0) {
            if (until.hasExpired() || socket.state() != QLocalSocket::ConnectedState)
                co_return std::nullopt;
            // The outcome of the wait is not needed: after a timeout the loop comes round, finds
            // no bytes and an expired deadline, and gives up.
            co_await qCoro(&socket, &QLocalSocket::readyRead, left());
        }
        reply.append(socket.read(kMaxDumpBytes - reply.size()));
    }
    socket.abort();
    co_return parseUserspaceDump(reply);
}

std::optional<QList<PeerState>> readKernel(const QString &interfaceName)
{
    static std::optional<std::uint16_t> family;
    // Only a family that was found is remembered; after a failed lookup the next call asks again,
    // as the module may have been loaded since.
    if (!family)
        family = wireguardFamily();
    if (!family)
        return std::nullopt;
    genlmsghdr header{};
    header.cmd = WG_CMD_GET_DEVICE;
    header.version = WG_GENL_VERSION;
    // A dump can span several messages. The callback runs for each, and `peers` gathers across
    // them all, which lets readPeer recognise a peer that is continued.
    netlink::Request request(*family, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, &header, sizeof header);
    const QByteArray name = interfaceName.toLatin1();
    request.put(WGDEVICE_A_IFNAME, name.constData(), std::size_t(name.size()) + 1);
    QList<PeerState> peers;
    const bool answered = netlink::exchange(NETLINK_GENERIC, request, [&](const nlmsghdr *message) {
        netlink::forEachAttribute(message, GENL_HDRLEN, [&](std::uint16_t type, const char *data, std::size_t size) {
            if (type != WGDEVICE_A_PEERS)
                return;
            // The list's entries are themselves containers, one a peer; their own type says
            // nothing needed here and is ignored.
            netlink::forEachAttribute(data, size, [&](std::uint16_t, const char *peer, std::size_t length) {
                readPeer(peer, length, peers);
            });
        });
    });
    // Peers gathered before a failure are dropped, so a partial list is not taken for the full
    // one.
    if (!answered)
        return std::nullopt;
    return peers;
}

} // namespace tirvo::tunneld::engine_state
