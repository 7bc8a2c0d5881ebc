/*
 * Checks both directions of the translation between a tunnel plan and the engine's binary buffer.
 * Configuration text goes through ConfigPolicy::check() into a plan, packConfiguration() turns
 * that and the resolved endpoints into bytes, and those must match what documented() builds
 * independently from literal offsets. For the way back, buffers from documented() are fed to
 * unpackPeers(), whole, altered or cut short. The helpers keep two forms of the same data, text
 * for the configuration and raw bytes for the expected buffer, so a change to one side has to be
 * made on the other too.
 */
#include "tunneld/core/config_policy.h"
#include "tunneld/windows/engine_config.h"

#include <QDateTime>
#include <QTimeZone>
#include <QtEndian>
#include <QtTest>

using tirvo::tunneld::ConfigPolicy;
using tirvo::tunneld::PeerState;
using tirvo::tunneld::TunnelPlan;
using tirvo::tunneld::win::packConfiguration;
using tirvo::tunneld::win::ResolvedEndpoint;
using tirvo::tunneld::win::unpackPeers;

namespace {

// wireguard-nt's configuration buffer as its documentation lays it out (wireguard.h, with the
// Windows ABI's sizes and alignments), written out here as numbers so that a layout of ours
// that drifts from it fails here rather than in the driver.
constexpr int kInterfaceSize = 80;
// The key starts at 6, straight after the 16-bit port, and ends at 37. What lies between it and
// the count at 72 is not written by documented() and so is expected to be zero.
constexpr int kInterfaceFlags = 0, kInterfaceListenPort = 4, kInterfacePrivateKey = 6, kInterfacePeersCount = 72;
// The count at 128 ends at 132; the size is 136 because the 64-bit fields make the structure align
// to 8.
constexpr int kPeerSize = 136;
// The endpoint has 28 bytes, 76 to 103, enough for a sockaddr_in6; an IPv4 address uses only the
// beginning of it.
constexpr int kPeerFlags = 0, kPeerPublicKey = 8, kPeerPresharedKey = 40, kPeerKeepalive = 72, kPeerEndpoint = 76,
              kPeerTxBytes = 104, kPeerRxBytes = 112, kPeerLastHandshake = 120, kPeerAllowedIpsCount = 128;
// SOCKADDR_INET, from the endpoint's start: the family and port in both; then sockaddr_in's
// address, or sockaddr_in6's flow info and address.
constexpr int kSockFamily = 0, kSockPort = 2, kSockIpv4Address = 4, kSockIpv6Address = 8;
// The address takes the first 16 bytes for either family, and an IPv4 one fills only 4 of them.
// The prefix length is a single byte at 18, and the rest up to 24 is padding.
constexpr int kAllowedIpSize = 24;
constexpr int kAllowedIpFamily = 16, kAllowedIpCidr = 18;
// The values Windows uses. AF_INET6 differs between systems, so it is written as a number and not
// taken from a header.
constexpr quint16 kAfInet = 2, kAfInet6 = 23;

// The flags' documented bits.
constexpr quint32 kHasPrivateKey = 1u << 1, kHasListenPort = 1u << 2, kReplacePeers = 1u << 3;
constexpr quint32 kPeerHasPublicKey = 1u << 0, kPeerHasPresharedKey = 1u << 1, kPeerHasKeepalive = 1u << 2,
                  kPeerHasEndpoint = 1u << 3, kPeerReplaceAllowedIps = 1u << 5;

// Keys whose bytes are plain to see: `first`, first + 1, ... first + 31.
QByteArray keyBytes(int first)
{
    // The tests start at 0, 32, 64 and 96, so the four keys share no byte and one that lands in
    // the wrong field shows at once. The highest byte is 127, which fits a signed char.
    QByteArray key(32, '\0');
    for (int i = 0; i < 32; ++i)
        key[i] = char(first + i);
    return key;
}
// The text form of the keys, for config(). The expected buffers take the same keys from keyBytes()
// with the matching start, so kPeerA goes with keyBytes(32) and kShared with keyBytes(96).
const QString kPrivate = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="); // bytes 0..31
const QString kPeerA = QStringLiteral("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=");   // bytes 32..63
const QString kPeerB = QStringLiteral("QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=");   // bytes 64..95
const QString kShared = QStringLiteral("YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=");  // bytes 96..127

// One allowed IP as the expected buffer should hold it, with the address in network byte order.
// The tables fill it by position, so the order of the fields matters.
struct AllowedIp
{
    quint16 family;
    QByteArray address; // 4 or 16 bytes
    int cidr;
};

// A default one has family 0, for which documented() writes no address and leaves all 28 bytes
// zero.
struct Endpoint
{
    quint16 family = 0; // none
    QByteArray address;
    quint16 port = 0;
};

// One peer of an expected buffer, filled by position in the tables. The flags are stated by each
// row and not derived from the other fields, so a flag that disagrees with its field can be
// noticed. The counters and the handshake come last and default to zero, since only the unpacking
// test sets them.
struct Peer
{
    quint32 flags;
    QByteArray publicKey;
    QByteArray presharedKey; // empty: zeros
    quint16 keepalive;
    Endpoint endpoint;
    QList<AllowedIp> allowedIps;
    quint64 txBytes = 0;
    quint64 rxBytes = 0;
    quint64 lastHandshake = 0;
};

QByteArray v4(int a, int b, int c, int d)
{
    const char bytes[] = {char(a), char(b), char(c), char(d)};
    return QByteArray(bytes, 4);
}

QByteArray v6(const char *text)
{
    const Q_IPV6ADDR address = QHostAddress(QString::fromLatin1(text)).toIPv6Address();
    // Sixteen bytes in network order, again with an explicit length, as "::" is nothing but zeros.
    return QByteArray(reinterpret_cast<const char *>(address.c), 16);
}

// Callers name T explicitly, because it decides how many bytes are written: putLittle<quint16> of
// 51820 (0xCA6C) writes 6C CA and leaves what follows alone. The array must already reach past the
// value.
template <typename T>
void putLittle(QByteArray &bytes, int at, T value)
{
    qToLittleEndian(value, bytes.data() + at);
}

void putBytes(QByteArray &bytes, int at, const QByteArray &what)
{
    // As many bytes are taken out as put in, so the length stays the same and the offsets behind
    // them still hold.
    bytes.replace(at, what.size(), what);
}

// The buffer by the documentation's numbers.
QByteArray documented(quint32 flags, quint16 listenPort, const QList<Peer> &peers)
{
    // Starts from zeros, so padding and unset fields are expected as zeros too; the byte-by-byte
    // comparison in packsAsDocumented() covers them as well.
    QByteArray bytes(kInterfaceSize, '\0');
    putLittle<quint32>(bytes, kInterfaceFlags, flags);
    putLittle<quint16>(bytes, kInterfaceListenPort, listenPort);
    // Fixed to the key that config() writes as text, so both sides agree without passing it
    // around.
    putBytes(bytes, kInterfacePrivateKey, keyBytes(0));
    putLittle<quint32>(bytes, kInterfacePeersCount, quint32(peers.size()));
    // Peers have no fixed stride: each is followed directly by its own allowed IPs, and the next
    // peer begins after those. One peer with one allowed IP makes 80 + 136 + 24 = 240 bytes; a
    // peer with none is followed at once by the next.
    for (const Peer &peer : peers) {
        QByteArray p(kPeerSize, '\0');
        putLittle<quint32>(p, kPeerFlags, peer.flags);
        putBytes(p, kPeerPublicKey, peer.publicKey);
        if (!peer.presharedKey.isEmpty())
            putBytes(p, kPeerPresharedKey, peer.presharedKey);
        putLittle<quint16>(p, kPeerKeepalive, peer.keepalive);
        putLittle<quint16>(p, kPeerEndpoint + kSockFamily, peer.endpoint.family);
        // The port is the one number in network byte order, as socket addresses require: 51820 is
        // written CA 6C here, while the listen port above is little-endian.
        qToBigEndian<quint16>(peer.endpoint.port, p.data() + kPeerEndpoint + kSockPort);
        // The address offset depends on the family, as IPv6 has its flow info in between. Family 0
        // matches neither branch and leaves the address zero.
        if (peer.endpoint.family == kAfInet)
            putBytes(p, kPeerEndpoint + kSockIpv4Address, peer.endpoint.address);
        else if (peer.endpoint.family == kAfInet6)
            putBytes(p, kPeerEndpoint + kSockIpv6Address, peer.endpoint.address);
        putLittle<quint64>(p, kPeerTxBytes, peer.txBytes);
        putLittle<quint64>(p, kPeerRxBytes, peer.rxBytes);
        putLittle<quint64>(p, kPeerLastHandshake, peer.lastHandshake);
        putLittle<quint32>(p, kPeerAllowedIpsCount, quint32(peer.allowedIps.size()));
        bytes += p;
        for (const AllowedIp &ip : peer.allowedIps) {
            QByteArray a(kAllowedIpSize, '\0');
            putBytes(a, 0, ip.address);
            putLittle<quint16>(a, kAllowedIpFamily, ip.family);
            // One byte, so no byte order is involved; lengths go up to 128, which the cast to char
            // keeps as the same bit pattern.
            a[kAllowedIpCidr] = char(ip.cidr);
            bytes += a;
        }
    }
    return bytes;
}

// Builds the configuration text from extra [Interface] lines and one block of lines per peer. An
// empty interfaceExtra only leaves a blank line. The private key is always kPrivate, which is what
// documented() expects.
QString config(const QString &interfaceExtra, const QStringList &peers)
{
    QString text = "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.8.0.2/32\n" + interfaceExtra + '\n';
    for (const QString &peer : peers)
        text += "[Peer]\n" + peer + '\n';
    return text;
}

// "192.0.2.1:51820", "[2001:db8::1]:51820" → an endpoint; "" → none.
ResolvedEndpoint resolved(const QString &text)
{
    if (text.isEmpty())
        return {};
    // The port follows the last colon, since an IPv6 address has colons of its own:
    // "[2001:db8::1]:51820" gives 51820.
    return {TunnelPlan::literalHost(text), quint16(text.mid(text.lastIndexOf(u':') + 1).toUInt())};
}

// What a peer with an endpoint and no preshared key carries. The keepalive flag belongs here
// because a peer that sets no interval still gets 25. Rows add kPeerHasPresharedKey or take out
// kPeerHasEndpoint.
const quint32 kPlainPeer = kPeerHasPublicKey | kPeerHasKeepalive | kPeerHasEndpoint | kPeerReplaceAllowedIps;

// 100 ns units since 1601 of a moment given in UTC.
quint64 fileTime(const QDateTime &at)
{
    const QDateTime from1601(QDate(1601, 1, 1), QTime(0, 0), QTimeZone::utc());
    // A millisecond is 10000 units of 100 ns. Finer parts are added by the caller, as
    // unpacksWhatTheEngineReports() does.
    return quint64(from1601.msecsTo(at)) * 10000;
}

} // namespace

class TestEngineConfig : public QObject
{
    Q_OBJECT

private slots:
    void packsAsDocumented_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("endpoints");
        QTest::addColumn<QByteArray>("expected");

        const AllowedIp tenSlash8{kAfInet, v4(10, 0, 0, 0), 8};
        const Endpoint resolvedV4{kAfInet, v4(198, 51, 100, 7), 51820};

        // A host name is the caller's to resolve: the engine gets the address it was given.
        QTest::newRow("one peer")
                << config({}, {"PublicKey = " + kPeerA + "\nEndpoint = vpn.example.mn:51820\nAllowedIPs = 10.0.0.0/8"})
                << QStringList{"198.51.100.7:51820"}
                << documented(kHasPrivateKey | kReplacePeers, 0, {{kPlainPeer, keyBytes(32), {}, 25, resolvedV4, {tenSlash8}}});
        // Without a ListenPort line the other rows expect port 0 and no flag; only a port that is
        // given sets kHasListenPort.
        QTest::newRow("listen port")
                << config("ListenPort = 51000", {"PublicKey = " + kPeerA + "\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 10.0.0.0/8"})
                << QStringList{"198.51.100.7:51820"}
                << documented(kHasPrivateKey | kReplacePeers | kHasListenPort, 51000,
                              {{kPlainPeer, keyBytes(32), {}, 25, resolvedV4, {tenSlash8}}});
        QTest::newRow("preshared key")
                << config({}, {"PublicKey = " + kPeerA + "\nPresharedKey = " + kShared
                               + "\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 10.0.0.0/8"})
                << QStringList{"198.51.100.7:51820"}
                << documented(kHasPrivateKey | kReplacePeers, 0,
                              {{kPlainPeer | kPeerHasPresharedKey, keyBytes(32), keyBytes(96), 25, resolvedV4, {tenSlash8}}});
        QTest::newRow("keepalive of its own")
                << config({}, {"PublicKey = " + kPeerA
                               + "\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 10.0.0.0/8\nPersistentKeepalive = 7"})
                << QStringList{"198.51.100.7:51820"}
                << documented(kHasPrivateKey | kReplacePeers, 0, {{kPlainPeer, keyBytes(32), {}, 7, resolvedV4, {tenSlash8}}});
        // "off" is expected to give the same 25 as leaving the line out, whereas the row above
        // keeps its own 7.
        QTest::newRow("keepalive off still keeps alive")
                << config({}, {"PublicKey = " + kPeerA
                               + "\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 10.0.0.0/8\nPersistentKeepalive = off"})
                << QStringList{"198.51.100.7:51820"}
                << documented(kHasPrivateKey | kReplacePeers, 0, {{kPlainPeer, keyBytes(32), {}, 25, resolvedV4, {tenSlash8}}});
        // The allowed IPs keep the order of the text, across families. The two default routes have
        // the same zero address and length 0, so only the family field, 23 or 2, tells them apart.
        QTest::newRow("IPv6 allowed IPs")
                << config({}, {"PublicKey = " + kPeerA + "\nEndpoint = 198.51.100.7:51820\nAllowedIPs = fd00:1::/64, ::/0, 0.0.0.0/0"})
                << QStringList{"198.51.100.7:51820"}
                << documented(kHasPrivateKey | kReplacePeers, 0,
                              {{kPlainPeer, keyBytes(32), {}, 25, resolvedV4,
                                {{kAfInet6, v6("fd00:1::"), 64}, {kAfInet6, v6("::"), 0}, {kAfInet, v4(0, 0, 0, 0), 0}}}});
        QTest::newRow("IPv6 endpoint")
                << config({}, {"PublicKey = " + kPeerA + "\nEndpoint = [2001:db8::1]:51820\nAllowedIPs = 10.0.0.0/8"})
                << QStringList{"[2001:db8::1]:51820"}
                << documented(kHasPrivateKey | kReplacePeers, 0,
                              {{kPlainPeer, keyBytes(32), {}, 25, {kAfInet6, v6("2001:db8::1"), 51820}, {tenSlash8}}});
        // The second peer has no endpoint: no flag for one, and its address left zero.
        QTest::newRow("many peers")
                << config("ListenPort = 443",
                          {"PublicKey = " + kPeerA + "\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 10.0.0.0/8, 172.16.0.0/12",
                           "PublicKey = " + kPeerB + "\nAllowedIPs = 192.168.7.0/24\nPersistentKeepalive = 60",
                           "PublicKey = " + kPeerA + "\nPresharedKey = " + kShared
                                   + "\nEndpoint = [2001:db8::9]:4500\nAllowedIPs = 10.99.0.1"})
                << QStringList{"198.51.100.7:51820", "", "[2001:db8::9]:4500"}
                << documented(kHasPrivateKey | kReplacePeers | kHasListenPort, 443,
                              {{kPlainPeer, keyBytes(32), {}, 25, resolvedV4, {tenSlash8, {kAfInet, v4(172, 16, 0, 0), 12}}},
                               {kPlainPeer & ~kPeerHasEndpoint, keyBytes(64), {}, 60, {}, {{kAfInet, v4(192, 168, 7, 0), 24}}},
                               {kPlainPeer | kPeerHasPresharedKey, keyBytes(32), keyBytes(96), 25,
                                {kAfInet6, v6("2001:db8::9"), 4500}, {{kAfInet, v4(10, 99, 0, 1), 32}}}});
    }

    void packsAsDocumented()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, endpoints);
        QFETCH(QByteArray, expected);
        // Must have as many entries as the configuration has peers, in the same order; an empty
        // text becomes an empty endpoint and is not skipped, or later peers would get their
        // neighbour's address.
        QList<ResolvedEndpoint> given;
        for (const QString &endpoint : endpoints)
            given.append(resolved(endpoint));
        const QByteArray packed = packConfiguration(ConfigPolicy::check(text), given);
        // QCOMPARE leaves the function on a mismatch, so past this point the loop can index both
        // arrays with one counter.
        QCOMPARE(packed.size(), expected.size());
        // Byte by byte, so that a failure names the offset.
        for (qsizetype i = 0; i < packed.size(); ++i) {
            if (packed[i] != expected[i])
                QFAIL(qPrintable(QStringLiteral("byte %1: %2, documented %3")
                                         .arg(i).arg(quint8(packed[i])).arg(quint8(expected[i]))));
        }
    }

    // A plan ConfigPolicy would not pass gives no buffer rather than one with a part missing.
    void packsNothingForWhatTheEngineCannotTake_data()
    {
        QTest::addColumn<QString>("field");
        QTest::newRow("short private key") << "privateKey";
        QTest::newRow("listen port beyond 16 bits") << "listenPort";
        QTest::newRow("keepalive beyond 16 bits") << "keepalive";
        QTest::newRow("allowed IP that is no prefix") << "allowedIps";
    }

    void packsNothingForWhatTheEngineCannotTake()
    {
        QFETCH(QString, field);
        TunnelPlan plan = ConfigPolicy::check(
                config({}, {"PublicKey = " + kPeerA + "\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 10.0.0.0/8"}));
        // The untouched plan packs, so an empty result further down comes from the one field that
        // was changed.
        QVERIFY(!packConfiguration(plan, {resolved("198.51.100.7:51820")}).isEmpty());
        // Each value is just out of bounds for its field. The key decodes to 30 bytes instead of
        // 32; 65536 cut to 16 bits would become port 0, and 70000 would become 4464; an IPv4
        // prefix has at most 32 bits. The plan is altered directly, after ConfigPolicy has passed
        // it, so packConfiguration() has to notice by itself.
        if (field == u"privateKey")
            plan.privateKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd");
        else if (field == u"listenPort")
            plan.listenPort = QStringLiteral("65536");
        else if (field == u"keepalive")
            plan.peers[0].keepalive = QStringLiteral("70000");
        else
            plan.peers[0].allowedIps = QStringList{QStringLiteral("10.0.0.0/33")};
        QCOMPARE(packConfiguration(plan, {resolved("198.51.100.7:51820")}), QByteArray());
    }

    void unpacksWhatTheEngineReports()
    {
        const QDateTime handshake(QDate(2024, 1, 2), QTime(3, 4, 5, 123), QTimeZone::utc());
        // Three shapes of peer: an IPv4 endpoint with two allowed IPs, which the reader must step
        // over to find the next peer; an IPv6 endpoint with no allowed IPs at all; and a peer with
        // nothing but its key flagged. The 4567 extra units are 456700 ns, finer than QDateTime
        // can hold.
        const QByteArray bytes =
                documented(kHasPrivateKey, 51000,
                           {{kPlainPeer, keyBytes(32), {}, 25, {kAfInet, v4(192, 0, 2, 1), 51820},
                             {{kAfInet, v4(10, 0, 0, 0), 8}, {kAfInet6, v6("fd00::"), 8}}, 4096, 8192,
                             fileTime(handshake) + 4567},
                            {kPlainPeer, keyBytes(64), {}, 25, {kAfInet6, v6("2001:db8::1"), 4500}, {}, 0, 0, 0},
                            {kPeerHasPublicKey, keyBytes(96), {}, 0, {}, {{kAfInet, v4(10, 1, 0, 0), 16}}}});
        const std::optional<QList<PeerState>> peers = unpackPeers(bytes);
        QVERIFY(peers);
        QCOMPARE(peers->size(), qsizetype(3));
        const PeerState &first = peers->at(0);
        QCOMPARE(first.publicKey, keyBytes(32));
        QCOMPARE(first.endpoint, u"192.0.2.1:51820"_qs);
        QCOMPARE(first.txBytes, qint64(4096));
        QCOMPARE(first.rxBytes, qint64(8192));
        // The engine's single count since 1601 comes out split: whole seconds since 1970 here, and
        // the fraction below, 123 ms + 456700 ns = 123456700 ns.
        QCOMPARE(first.lastHandshake, handshake.toSecsSinceEpoch());
        QCOMPARE(first.lastHandshakeNanos, qint64(123456700));
        // In milliseconds the 456700 ns are dropped, which leaves the QDateTime's own value.
        QCOMPARE(first.lastHandshakeMs(), handshake.toMSecsSinceEpoch());
        QCOMPARE(peers->at(1).publicKey, keyBytes(64));
        QCOMPARE(peers->at(1).endpoint, u"[2001:db8::1]:4500"_qs);
        // A raw time of 0 means no handshake and has to stay 0; converted like other times it
        // would become a moment in 1601, a large negative number.
        QCOMPARE(peers->at(1).lastHandshake, qint64(0));
        QCOMPARE(peers->at(2).endpoint, QString());
        // Trailing room in the caller's buffer is not read.
        QCOMPARE(unpackPeers(bytes + QByteArray(64, '\xff'))->size(), qsizetype(3));
        // No peers is a valid answer: a list that is present but empty, as opposed to the missing
        // value that stands for a refused buffer.
        QCOMPARE(unpackPeers(documented(kHasPrivateKey, 0, {}))->size(), qsizetype(0));
    }

    // What we pack, read back: the keys and endpoints come out as they went in.
    void unpacksWhatWasPacked()
    {
        // Here documented() is not involved, so the two functions are checked against each other.
        // The first peer's endpoint must come back as the address passed in, not as the host name
        // in the text.
        const TunnelPlan plan = ConfigPolicy::check(config(
                {}, {"PublicKey = " + kPeerA + "\nEndpoint = vpn.example.mn:51820\nAllowedIPs = 10.0.0.0/8, ::/0",
                     "PublicKey = " + kPeerB + "\nAllowedIPs = 192.168.0.0/16"}));
        const std::optional<QList<PeerState>> peers =
                unpackPeers(packConfiguration(plan, {resolved("[2001:db8::5]:51820"), {}}));
        QVERIFY(peers);
        QCOMPARE(peers->size(), qsizetype(2));
        QCOMPARE(peers->at(0).publicKey, QByteArray::fromBase64(kPeerA.toLatin1()));
        QCOMPARE(peers->at(0).endpoint, u"[2001:db8::5]:51820"_qs);
        QCOMPARE(peers->at(1).publicKey, QByteArray::fromBase64(kPeerB.toLatin1()));
        QCOMPARE(peers->at(1).endpoint, QString());
    }

    void refusesWhatDoesNotFit_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The base for the rows below, 240 bytes: interface, one peer, one allowed IP. It is shown
        // to be readable first, so each refusal comes from what the row changed.
        const QByteArray good = documented(kHasPrivateKey, 0,
                                           {{kPlainPeer, keyBytes(32), {}, 25, {kAfInet, v4(192, 0, 2, 1), 51820},
                                             {{kAfInet, v4(10, 0, 0, 0), 8}}}});
        QVERIFY(unpackPeers(good));
        // Works on a copy, so the rows do not affect each other. The offset counts from the start
        // of the whole buffer, hence kInterfaceSize is added for fields of the peer.
        const auto with32 = [&](int at, quint32 value) {
            QByteArray bytes = good;
            putLittle<quint32>(bytes, at, value);
            return bytes;
        };
        QTest::newRow("nothing") << QByteArray();
        // This row and the next two end one byte before a structure is complete, at 79, 215 and
        // 239 bytes, while the counts still promise the whole of it.
        QTest::newRow("interface cut short") << good.left(kInterfaceSize - 1);
        QTest::newRow("peer cut short") << good.left(kInterfaceSize + kPeerSize - 1);
        QTest::newRow("allowed IP cut short") << good.left(good.size() - 1);
        // One peer and its allowed IP use up all 240 bytes, so the second peer would start at the
        // very end.
        QTest::newRow("peer count beyond the buffer") << with32(kInterfacePeersCount, 2);
        // Read as a signed 32-bit number this count would be -1, and a loop up to it would find no
        // peers instead of refusing.
        QTest::newRow("peer count of 2^32 - 1") << with32(kInterfacePeersCount, 0xffffffffu);
        // 0x0AAAAAAB allowed IPs of 24 bytes are 2^32 + 8 bytes: a size worked out in 32 bits
        // would wrap to 8 and fit in the one allowed IP there is.
        QTest::newRow("allowed-IP count overflowing 32 bits") << with32(kInterfaceSize + kPeerAllowedIpsCount, 0x0aaaaaabu);
        QTest::newRow("allowed-IP count of 2^32 - 1") << with32(kInterfaceSize + kPeerAllowedIpsCount, 0xffffffffu);
        // Two allowed IPs need 48 bytes where 24 are left: the plain case, without any overflow.
        QTest::newRow("allowed-IP count beyond the buffer") << with32(kInterfaceSize + kPeerAllowedIpsCount, 2);
        QByteArray family = good;
        // The endpoint flag stays set, so the reader has to interpret the address and finds a
        // family that is neither 2 nor 23.
        putLittle<quint16>(family, kInterfaceSize + kPeerEndpoint + kSockFamily, 99);
        QTest::newRow("endpoint of no family the engine uses") << family;
    }

    void refusesWhatDoesNotFit()
    {
        QFETCH(QByteArray, bytes);
        // Asks whether there is a value and not how many peers came out, because an empty list
        // would be a valid answer. One bad part refuses the whole buffer, with no partial list.
        QCOMPARE(unpackPeers(bytes).has_value(), false);
    }
};

QTEST_GUILESS_MAIN(TestEngineConfig)
#include "tst_engine_config.moc"
