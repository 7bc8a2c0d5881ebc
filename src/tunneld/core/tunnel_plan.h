#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

namespace tirvo::tunneld {

// One configuration, read once (ConfigPolicy::check) into what bringing it up takes, before
// anything is touched: WireGuard's own settings, which the engine's text is written from, and
// the addresses, MTU, routes and name servers the helper sets itself.
struct TunnelPlan
{
    struct Peer
    {
        QString publicKey;
        QString presharedKey;
        QString endpoint;        // "192.0.2.1:51820", "[2001:db8::1]:51820", "vpn.example.mn:51820"
        QStringList allowedIps;  // as given
        QString keepalive;       // "25", "off", or empty: as given
    };

    QString privateKey;
    QString listenPort;      // empty: the engine picks one
    QStringList addresses;   // "10.8.0.2/32", "fd00::2/128" (a bare address gets its host length)
    QString mtuGiven;        // the MTU as given, empty for none
    QStringList dns;           // name servers (addresses)
    QStringList searchDomains; // the names among DNS
    QList<Peer> peers;

    // Worked out from the above as it is read.
    QStringList routes;     // every AllowedIPs block; "/0" becomes its two "/1" halves
    bool hasIpv6Address = false;

    static constexpr int kKeepaliveSeconds = 25;
    static constexpr int kDefaultMtu = 1420;

    int mtu() const;
    // Every peer's endpoint, in order: "192.0.2.1:51820", "[2001:db8::1]:51820", "vpn.example.mn:51820".
    QStringList endpoints() const;

    // The first peer's public key (base64): the one whose handshake tells the stage.
    QString firstPeerPublicKey() const;
    // Some peer has a keepalive of its own.
    bool hasPersistentKeepalive() const;

    // The engine's configuration (for `wg setconf`): [Interface] PrivateKey/ListenPort, [Peer]
    // keys, endpoints, AllowedIPs; every peer with a keepalive, so that the first handshake
    // comes at once and the session stays fresh.
    QString wgConfig() const;
    // The whole configuration in the canonical form: comments and blank lines dropped, keys
    // spelled as documented, one line a key.
    QString text() const;

    // "192.0.2.1:51820", "[2001:db8::1]:51820" → the address; null for a host name.
    static QHostAddress literalHost(const QString &endpoint);
    // The endpoints given as addresses (host names are left to the engine to resolve).
    QList<QHostAddress> literalEndpoints() const;
    // The routes with each prefix once, canonical (AllowedIPs may name one twice, or
    // "0.0.0.0/0" beside its halves): what the tunnel carries.
    QStringList tunnelledPrefixes() const;

    // "10.0.0.1/8" → "10.0.0.1/8", "::/0" → "::/0": the address and length as the system's
    // own dumps write them; empty when it is not a prefix.
    static QString canonicalPrefix(const QString &prefix);
    // `prefixes` canonical ("10.1.2.3/8" is "10.0.0.0/8"), each once, without those another
    // of them holds, in their order; what is no prefix is left out.
    static QStringList withoutOverlaps(const QStringList &prefixes);
};

} // namespace tirvo::tunneld
