/*
 * Reads routes from the kernel over rtnetlink and writes the `ip -batch` lines that set up or undo
 * a tunnel's routing. Nothing is changed or kept here: the functions return text, and the caller
 * runs it. endpointHostRoutes and ipv6LeakRoutes first look at the main table, so that the
 * machine's own routes are neither added again nor later deleted. Endpoint routes must be worked
 * out before the tunnel's routes exist, or the lookup could lead into the tunnel.
 */
#include "tunneld/tunnel_routes.h"

#include "tunneld/netlink.h"

#include <QtEndian>

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>

namespace tirvo::tunneld::routes {

namespace {

// Netlink carries addresses as raw bytes in network order. A size that does not fit the family
// gives a null address.
QHostAddress addressFrom(int family, const char *data, std::size_t size)
{
    if (family == AF_INET && size == 4) {
        quint32 value;
        std::memcpy(&value, data, 4);
        return QHostAddress(qFromBigEndian(value));
    }
    if (family == AF_INET6 && size == 16)
        return QHostAddress(reinterpret_cast<const quint8 *>(data));
    return {};
}

int familyOf(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol ? AF_INET6 : AF_INET;
}

QByteArray rawAddress(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        return QByteArray(reinterpret_cast<const char *>(v6.c), 16);
    }
    const quint32 v4 = qToBigEndian(address.toIPv4Address());
    return QByteArray(reinterpret_cast<const char *>(&v4), 4);
}

} // namespace

std::optional<Path> to(const QHostAddress &host)
{
    if (host.isNull())
        return std::nullopt;
    rtmsg header{};
    header.rtm_family = std::uint8_t(familyOf(host));
    header.rtm_dst_len = header.rtm_family == AF_INET6 ? 128 : 32;
    // Without NLM_F_DUMP the kernel looks up this one destination instead of listing its tables.
    netlink::Request request(RTM_GETROUTE, NLM_F_REQUEST, &header, sizeof header);
    const QByteArray raw = rawAddress(host);
    request.put(RTA_DST, raw.constData(), std::size_t(raw.size()));

    std::optional<Path> path;
    const bool answered = netlink::exchange(NETLINK_ROUTE, request, [&](const nlmsghdr *message) {
        if (message->nlmsg_type != RTM_NEWROUTE)
            return;
        const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(message));
        Path found;
        netlink::forEachAttribute(message, sizeof(rtmsg), [&](std::uint16_t type, const char *data, std::size_t size) {
            if (type == RTA_GATEWAY) {
                found.via = addressFrom(route->rtm_family, data, size).toString();
            } else if (type == RTA_OIF && size == 4) {
                unsigned index;
                std::memcpy(&index, data, 4);
                char name[IF_NAMESIZE] = {};
                if (if_indextoname(index, name))
                    found.dev = QString::fromLatin1(name);
            }
        });
        // A route whose interface has no name is dropped, since the host route built from it needs
        // a `dev`.
        if (!found.dev.isEmpty())
            path = found;
    });
    return answered ? path : std::nullopt;
}

QSet<QString> mainTablePrefixes(QAbstractSocket::NetworkLayerProtocol protocol)
{
    rtmsg header{};
    header.rtm_family = std::uint8_t(protocol == QAbstractSocket::IPv6Protocol ? AF_INET6 : AF_INET);
    netlink::Request request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, &header, sizeof header);
    QSet<QString> prefixes;
    netlink::exchange(NETLINK_ROUTE, request, [&](const nlmsghdr *message) {
        if (message->nlmsg_type != RTM_NEWROUTE)
            return;
        const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(message));
        if (route->rtm_family != header.rtm_family)
            return;
        // rtm_table has only 8 bits, so a table such as 1000 does not fit; RTA_TABLE carries the
        // full number and wins when present.
        unsigned table = route->rtm_table;
        QHostAddress destination = route->rtm_family == AF_INET6 ? QHostAddress(u"::"_qs) : QHostAddress(u"0.0.0.0"_qs);
        netlink::forEachAttribute(message, sizeof(rtmsg), [&](std::uint16_t type, const char *data, std::size_t size) {
            if (type == RTA_TABLE && size == 4)
                std::memcpy(&table, data, 4);
            else if (type == RTA_DST)
                destination = addressFrom(route->rtm_family, data, size);
        });
        if (table == RT_TABLE_MAIN)
            prefixes.insert(destination.toString() + u'/' + QString::number(route->rtm_dst_len));
    });
    return prefixes;
}

QStringList endpointHostRoutes(const QList<QHostAddress> &endpoints, const QString &tunnel)
{
    QStringList specs;
    std::optional<QSet<QString>> own[2]; // the main table's routes, IPv4 and IPv6, read once
    for (const QHostAddress &host : endpoints) {
        const bool v6 = host.protocol() == QAbstractSocket::IPv6Protocol;
        const QString prefix = host.toString() + (v6 ? u"/128"_qs : u"/32"_qs);
        std::optional<QSet<QString>> &table = own[v6 ? 1 : 0];
        if (!table)
            table = mainTablePrefixes(host.protocol());
        if (table->contains(prefix))
            continue; // the machine's own route
        const auto path = to(host);
        if (!path || path->dev == tunnel)
            continue;
        const QString spec = prefix + (path->via.isEmpty() ? QString() : u" via "_qs + path->via) + u" dev "_qs + path->dev;
        // Two peers behind one address give the same line, and adding a route twice would fail the
        // batch.
        if (!specs.contains(spec))
            specs.append(spec);
    }
    return specs;
}

// Gives nothing when the tunnel has an IPv6 address or route. Otherwise the two halves together
// cover all of IPv6, and as /1 routes they win over a ::/0 default by longest prefix, without
// replacing it. Longer prefixes, such as an on-link /64, still win over them.
QStringList ipv6LeakRoutes(const TunnelPlan &plan)
{
    bool routesIpv6 = false;
    for (const QString &route : plan.routes)
        routesIpv6 = routesIpv6 || route.contains(u':');
    QStringList halves;
    if (plan.hasIpv6Address || routesIpv6)
        return halves;
    const QSet<QString> own = mainTablePrefixes(QAbstractSocket::IPv6Protocol);
    for (const QString &half : {u"::/1"_qs, u"8000::/1"_qs}) {
        // A half already in the table is left out, because downBatch would later delete it as if
        // it were the helper's.
        if (!own.contains(half))
            halves.append(half);
    }
    return halves;
}

// The order matters: endpoint routes come before the tunnel's own, so packets to the peers do not
// turn into the tunnel, and the link is up before routes are put on it, as the kernel refuses
// routes over a link that is down.
QStringList upBatch(const TunnelPlan &plan, const QString &tunnel, const QStringList &endpointRoutes,
                    const QStringList &leakRoutes)
{
    QStringList batch;
    for (const QString &spec : endpointRoutes)
        batch.append(u"route add "_qs + spec);
    for (const QString &address : plan.addresses)
        batch.append(QStringLiteral("address add %1 dev %2").arg(address, tunnel));
    batch.append(QStringLiteral("link set dev %1 mtu %2 up").arg(tunnel).arg(plan.mtu));
    for (const QString &route : plan.routes)
        batch.append(QStringLiteral("route add %1 dev %2").arg(route, tunnel));
    for (const QString &half : leakRoutes)
        batch.append(u"route add unreachable "_qs + half);
    return batch;
}

QStringList downBatch(const QStringList &endpointRoutes, const QStringList &leakRoutes)
{
    QStringList batch;
    for (const QString &half : leakRoutes)
        batch.append(u"route del unreachable "_qs + half);
    for (const QString &spec : endpointRoutes)
        batch.append(u"route del "_qs + spec);
    return batch;
}

} // namespace tirvo::tunneld::routes
