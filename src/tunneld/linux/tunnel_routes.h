#pragma once

#include "tunneld/core/tunnel_platform.h"

#include <QHostAddress>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace tirvo::tunneld {

// Routes and addresses: what the machine's routing says now (asked of the kernel directly,
// no process), and the one `ip -batch` text that sets a tunnel's addresses, MTU, link state
// and routes, or takes the helper's own routes away again.
namespace routes {

using Path = NetworkPath;

// The route the kernel would take to `host` now.
std::optional<Path> to(const QHostAddress &host);

// The prefixes of the main table's routes of one family, as "192.0.2.1/32" or "::/1".
QSet<QString> mainTablePrefixes(QAbstractSocket::NetworkLayerProtocol protocol);

// One route of the main table, as much of it as the helper needs to tell its own from others.
struct Route
{
    QString prefix;        // "2000::/3"
    int type = 0;          // RTN_UNICAST, RTN_UNREACHABLE…
    bool viaGateway = false; // leaves the link (a gateway, or several)
    QString dev;
    quint32 metric = 0;
    QString via;             // the one gateway; empty on the link or with several
};
QList<Route> mainTableRoutes(QAbstractSocket::NetworkLayerProtocol protocol);

// Whether the link is up with a carrier (a way out that can carry packets).
bool linkRunning(const QString &dev);

// The prefixes routes are for: "unreachable ::/1 metric 1" → "::/1", "2000::/3 dev wg0" →
// "2000::/3".
QStringList prefixesOf(const QStringList &specs);

// "10.0.0.1/8" → "10.0.0.1/8" in the form the kernel's dump gives, "::/0" → "::/0"; empty when
// it is not a prefix.
inline QString canonicalPrefix(const QString &prefix)
{
    return TunnelPlan::canonicalPrefix(prefix);
}
// The tunnel's routes with each prefix once (AllowedIPs may name one twice, or "0.0.0.0/0"
// beside its halves).
inline QStringList tunnelRoutes(const TunnelPlan &plan)
{
    return plan.tunnelledPrefixes();
}
// Whether one of the tunnel's routes is a prefix the machine routes already: adding it would
// fail, and replacing it would take the machine's own route.
bool clashesWithMachine(const TunnelPlan &plan);

// Host routes that keep each endpoint reachable outside the tunnel: "192.0.2.1/32 via
// 10.0.0.1 dev eth0". One only where the tunnel's own routes (`tunnelPrefixes`, its
// AllowedIPs and the IPv6 leak routes) would otherwise capture the endpoint, through the
// machine's best route to it (`machine`: the main table without the tunnel's link and without
// the helper's own host routes, `own`); none where the machine has a host route of its own
// (left alone) or no way to the endpoint at all. An endpoint the tunnel does not capture
// follows the machine's routes as they change, with nothing pinned.
QStringList endpointHostRoutes(const QList<QHostAddress> &endpoints, const QStringList &tunnelPrefixes,
                               const QList<Route> &machine, const QString &tunnel, const QStringList &own = {});

// Routes that keep global IPv6 off the uplink while the tunnel is up ("unreachable ::/1
// metric 1", "2000::/3 dev wg0 metric 1"): the two halves are refused unless the tunnel's own
// routes cover all of IPv6, and every route of the machine that leaves the link through a
// gateway (more specific than the halves, so it would win over them) is outweighed by one of
// a lower metric, into the tunnel where its routes cover that prefix, refused otherwise.
// Routes on the link itself (the LAN's prefix, link-local) stay, as they do for IPv4.
QStringList ipv6LeakRoutes(const TunnelPlan &plan, const QString &tunnel, const QList<Route> &machine);

// Which of `specs` (endpoint or leak routes as recorded) are still in `machine`'s tables.
QStringList stillPresent(const QStringList &specs, const QList<Route> &machine);

// `ip -batch` lines: endpoint host routes, addresses, MTU and link up, the tunnel's routes
// (replaced, so that an address's own prefix route does not stop the batch), the leak routes.
QStringList upBatch(const TunnelPlan &plan, const QString &tunnel, const QStringList &endpointRoutes,
                    const QStringList &leakRoutes);

// `ip -batch -force` lines that remove the given endpoint and leak routes (the tunnel's own
// routes go with its link).
QStringList downBatch(const QStringList &endpointRoutes, const QStringList &leakRoutes);

} // namespace routes

} // namespace tirvo::tunneld
