#pragma once

#include "tunneld/core/config_policy.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace tirvo::tunneld {

// What bringing one checked configuration up takes, worked out before anything is touched:
// WireGuard's own settings for `wg setconf`, and the addresses, MTU, routes and DNS servers
// the helper sets itself.
struct TunnelPlan
{
    // [Interface] PrivateKey/ListenPort, [Peer] keys, endpoints, AllowedIPs; every peer with a
    // keepalive, so that the first handshake comes at once and the session stays fresh.
    QString wgConfig;
    QStringList endpoints;  // "192.0.2.1:51820", "[2001:db8::1]:51820", "vpn.example.mn:51820"
    QStringList addresses;  // "10.8.0.2/32", "fd00::2/128"
    int mtu = 1420;
    QStringList routes;     // every AllowedIPs block; "/0" becomes its two "/1" halves
    QStringList dns;        // name servers (addresses)
    QStringList searchDomains;
    bool hasIpv6Address = false;

    static constexpr int kKeepaliveSeconds = 25;

    // The canonical text ConfigPolicy::check wrote.
    static TunnelPlan from(const ConfigPolicy::Checked &checked);

    // "192.0.2.1:51820", "[2001:db8::1]:51820" → the address; null for a host name.
    static QHostAddress literalHost(const QString &endpoint);
    // The endpoints given as addresses (host names are left to the engine to resolve).
    QList<QHostAddress> literalEndpoints() const;
};

} // namespace tirvo::tunneld
