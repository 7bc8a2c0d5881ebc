#pragma once

#include "tunneld/tunnel_plan.h"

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

struct Path
{
    QString via; // the gateway, empty when the host is on the link
    QString dev;
};

// The route the kernel would take to `host` now.
std::optional<Path> to(const QHostAddress &host);

// The prefixes of the main table's routes of one family, as "192.0.2.1/32" or "::/1".
QSet<QString> mainTablePrefixes(QAbstractSocket::NetworkLayerProtocol protocol);

// Host routes that keep each endpoint reachable outside the tunnel, through the route it
// has now: "192.0.2.1/32 via 10.0.0.1 dev eth0". None for an endpoint that already has a
// route of its own (the machine's; left alone) or that is reached through `tunnel` itself.
QStringList endpointHostRoutes(const QList<QHostAddress> &endpoints, const QString &tunnel);

// The IPv6 halves to refuse while a tunnel without IPv6 of its own is up; none the main table
// already holds.
QStringList ipv6LeakRoutes(const TunnelPlan &plan);

// `ip -batch` lines: endpoint host routes, addresses, MTU and link up, the tunnel's routes,
// the leak routes.
QStringList upBatch(const TunnelPlan &plan, const QString &tunnel, const QStringList &endpointRoutes,
                    const QStringList &leakRoutes);

// `ip -batch -force` lines that remove the given endpoint and leak routes (the tunnel's own
// routes go with its link).
QStringList downBatch(const QStringList &endpointRoutes, const QStringList &leakRoutes);

} // namespace routes

} // namespace tirvo::tunneld
