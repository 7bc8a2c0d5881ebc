/*
 * Reads the kernel's routing over netlink and works out the text lines that `ip -batch` takes to
 * set up or remove a tunnel's routes. The list from mainTableRoutes is the input for
 * endpointHostRoutes, ipv6LeakRoutes and stillPresent, which only compute and change nothing on
 * the machine. Their results are route specs in the syntax of `ip route`, which upBatch and
 * downBatch turn into commands and parseSpec reads back. Leak routes have to be worked out before
 * the endpoint routes, because they can capture an endpoint too.
 */
#include "tunneld/linux/tunnel_routes.h"

#include "tunneld/linux/netlink.h"

#include <QtEndian>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tirvo::tunneld::routes {

namespace {

// The name of the link an RTA_OIF attribute points at; empty when the link has gone.
QString linkName(const char *data)
{
    unsigned index;
    // Copied rather than cast, as the attribute's bytes come as a plain char pointer. Callers
    // check that the size is 4 first.
    std::memcpy(&index, data, 4);
    char name[IF_NAMESIZE] = {};
    return if_indextoname(index, name) ? QString::fromLatin1(name) : QString();
}

// A size that does not fit the family gives a null address, whose text is empty, so callers see it
// as no address. IPv4 arrives in network byte order and is swapped for QHostAddress, while IPv6 is
// taken byte for byte.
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

// The reverse of addressFrom: 4 or 16 bytes in network order, the length that the family from
// familyOf calls for.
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
    // The full length, with no dump flag on the request, asks the kernel to look up this one
    // address instead of listing its routes.
    header.rtm_dst_len = header.rtm_family == AF_INET6 ? 128 : 32;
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
            } else if (type == RTA_PREFSRC) {
                found.src = addressFrom(route->rtm_family, data, size).toString();
            } else if (type == RTA_OIF && size == 4) {
                found.dev = linkName(data);
            }
        });
        // A route without a link, or whose link has gone since, is no usable path and leaves the
        // result empty.
        if (!found.dev.isEmpty())
            path = found;
    });
    return answered ? path : std::nullopt;
}

namespace {

// The longest of `prefixes` that holds `host`; -1 for none.
int longestMatch(const QHostAddress &host, const QStringList &prefixes)
{
    int best = -1;
    for (const QString &prefix : prefixes) {
        const auto [address, length] = QHostAddress::parseSubnet(prefix);
        if (!address.isNull() && address.protocol() == host.protocol() && length > best && host.isInSubnet(address, length))
            best = length;
    }
    return best;
}

// A route as the helper writes and records it: "192.0.2.1/32 via 10.0.0.1 dev eth0",
// "unreachable ::/1 metric 1", "2000::/3 dev wg0 metric 1".
struct Spec
{
    QString prefix; // canonical; empty when it is none
    QString dev;    // empty when it names none
    bool unreachable = false;
    std::optional<quint32> metric;
};

// Reads only the words it knows and ignores the others, such as "via". "unreachable ::/1 metric 1"
// gives the prefix ::/1, unreachable set, metric 1 and no dev. QStringList::value returns an empty
// string past the end, so short or empty text is harmless.
Spec parseSpec(const QString &text)
{
    const QStringList words = text.split(u' ', Qt::SkipEmptyParts);
    Spec spec;
    spec.unreachable = words.value(0) == u"unreachable";
    spec.prefix = canonicalPrefix(words.value(spec.unreachable ? 1 : 0));
    if (const qsizetype devAt = words.indexOf(u"dev"_qs); devAt >= 0)
        spec.dev = words.value(devAt + 1);
    if (const qsizetype metricAt = words.indexOf(u"metric"_qs); metricAt >= 0)
        spec.metric = words.value(metricAt + 1).toUInt();
    return spec;
}

// A leak route as older helpers recorded it: the bare prefix of an unreachable route.
QString leakSpec(const QString &recorded)
{
    // The space tells the two forms apart: "::/1" becomes "unreachable ::/1", while a full spec
    // passes through unchanged.
    return recorded.contains(u' ') ? recorded : u"unreachable "_qs + recorded;
}

} // namespace

QStringList endpointHostRoutes(const QList<QHostAddress> &endpoints, const QStringList &tunnelPrefixes,
                               const QList<Route> &machine, const QString &tunnel, const QStringList &own)
{
    QList<Spec> ours;
    for (const QString &spec : own)
        ours.append(parseSpec(spec));
    QStringList specs;
    for (const QHostAddress &host : endpoints) {
        // The machine's best way to the endpoint, outside the tunnel: the longest prefix, then
        // the lowest metric. Unreachable and other non-unicast routes are no way out, but
        // still count as the machine's own choice for that prefix.
        const Route *best = nullptr;
        int bestLength = -1;
        for (const Route &route : machine) {
            const bool isOurs = std::any_of(ours.begin(), ours.end(), [&route](const Spec &own) {
                return own.prefix == route.prefix && (own.dev.isEmpty() || own.dev == route.dev);
            });
            if (route.dev == tunnel || isOurs)
                continue;
            const auto [address, length] = QHostAddress::parseSubnet(route.prefix);
            if (address.isNull() || address.protocol() != host.protocol() || !host.isInSubnet(address, length))
                continue;
            if (length > bestLength || (length == bestLength && best && route.metric < best->metric)) {
                best = &route;
                bestLength = length;
            }
        }
        if (longestMatch(host, tunnelPrefixes) < bestLength)
            continue; // the machine's route wins: the endpoint is not captured
        if (!best || best->type != RTN_UNICAST || (best->viaGateway && best->via.isEmpty()))
            continue; // no single way out now; a later change of the routes may bring one
        const bool v6 = host.protocol() == QAbstractSocket::IPv6Protocol;
        const QString prefix = host.toString() + (v6 ? u"/128"_qs : u"/32"_qs);
        const QString spec = prefix + (best->via.isEmpty() ? QString() : u" via "_qs + best->via) + u" dev "_qs + best->dev;
        // Several peers may share one endpoint address, and adding the same route a second time
        // would fail.
        if (!specs.contains(spec))
            specs.append(spec);
    }
    return specs;
}

QList<Route> mainTableRoutes(QAbstractSocket::NetworkLayerProtocol protocol)
{
    rtmsg header{};
    header.rtm_family = std::uint8_t(protocol == QAbstractSocket::IPv6Protocol ? AF_INET6 : AF_INET);
    netlink::Request request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, &header, sizeof header);
    QList<Route> routes;
    netlink::exchange(NETLINK_ROUTE, request, [&](const nlmsghdr *message) {
        if (message->nlmsg_type != RTM_NEWROUTE)
            return;
        const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(message));
        if (route->rtm_family != header.rtm_family)
            return;
        // The header's table field has only 8 bits; the RTA_TABLE attribute, when present, carries
        // the full number and overrides it.
        unsigned table = route->rtm_table;
        QHostAddress destination = route->rtm_family == AF_INET6 ? QHostAddress(u"::"_qs) : QHostAddress(u"0.0.0.0"_qs);
        Route found;
        found.type = route->rtm_type;
        netlink::forEachAttribute(message, sizeof(rtmsg), [&](std::uint16_t type, const char *data, std::size_t size) {
            if (type == RTA_TABLE && size == 4) {
                std::memcpy(&table, data, 4);
            } else if (type == RTA_DST) {
                destination = addressFrom(route->rtm_family, data, size);
            } else if (type == RTA_GATEWAY) {
                found.viaGateway = true;
                found.via = addressFrom(route->rtm_family, data, size).toString();
            } else if (type == RTA_MULTIPATH || type == RTA_VIA) {
                // Several next hops, or a gateway of another family: the route leaves the link,
                // but `via` stays empty, and endpointHostRoutes takes that pair to mean there is
                // no single gateway to pin to.
                found.viaGateway = true;
            } else if (type == RTA_PRIORITY && size == 4) {
                std::memcpy(&found.metric, data, 4);
            } else if (type == RTA_OIF && size == 4) {
                found.dev = linkName(data);
            }
        });
        if (table != RT_TABLE_MAIN)
            return;
        // Prefixes are compared as strings throughout, so this text has to match the form that
        // canonicalPrefix gives.
        found.prefix = destination.toString() + u'/' + QString::number(route->rtm_dst_len);
        routes.append(found);
    });
    return routes;
}

QSet<QString> mainTablePrefixes(QAbstractSocket::NetworkLayerProtocol protocol)
{
    QSet<QString> prefixes;
    for (const Route &route : mainTableRoutes(protocol))
        prefixes.insert(route.prefix);
    return prefixes;
}

bool linkRunning(const QString &dev)
{
    // The socket sends nothing; it is only a handle for the ioctl.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    const QByteArray name = dev.toLatin1();
    // The name must leave room for the terminating zero, which the zeroed request already holds.
    if (name.isEmpty() || name.size() >= IFNAMSIZ) {
        ::close(fd);
        return false;
    }
    std::memcpy(request.ifr_name, name.constData(), std::size_t(name.size()));
    const bool asked = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    ::close(fd);
    return asked && (request.ifr_flags & IFF_UP) && (request.ifr_flags & IFF_RUNNING);
}

QStringList prefixesOf(const QStringList &specs)
{
    QStringList prefixes;
    for (const QString &spec : specs) {
        if (const QString prefix = parseSpec(spec).prefix; !prefix.isEmpty())
            prefixes.append(prefix);
    }
    return prefixes;
}

bool clashesWithMachine(const TunnelPlan &plan)
{
    // One table per family, IPv4 first, fetched when the first route of that family turns up, so a
    // tunnel with IPv4 routes alone costs a single dump.
    std::optional<QSet<QString>> own[2];
    for (const QString &route : tunnelRoutes(plan)) {
        const bool v6 = route.contains(u':');
        std::optional<QSet<QString>> &table = own[v6 ? 1 : 0];
        if (!table)
            table = mainTablePrefixes(v6 ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol);
        if (table->contains(route))
            return true;
    }
    return false;
}

QStringList ipv6LeakRoutes(const TunnelPlan &plan, const QString &tunnel, const QList<Route> &machine)
{
    QList<QPair<QHostAddress, int>> own; // the tunnel's IPv6 prefixes
    for (const QString &route : plan.routes) {
        const auto subnet = QHostAddress::parseSubnet(route);
        if (subnet.first.protocol() == QAbstractSocket::IPv6Protocol)
            own.append(subnet);
    }
    // True when a single tunnel prefix holds the whole range: 2000::/3 covers 2001:db8::/32, as 3
    // <= 32 and the address lies inside, but not ::/1. Prefixes that cover a range only together
    // do not count, which is why the two halves are tested separately below.
    const auto covered = [&own](const QHostAddress &address, int length) {
        for (const auto &[prefix, prefixLength] : own) {
            if (prefixLength <= length && address.isInSubnet(prefix, prefixLength))
                return true;
        }
        return false;
    };
    QStringList specs;
    const auto add = [&specs](const QString &spec) {
        if (!specs.contains(spec))
            specs.append(spec);
    };
    const QHostAddress any(u"::"_qs);
    const QHostAddress upperHalf(u"8000::"_qs);
    // Each half is more specific than a default route and so beats ::/0 whatever its metric; the
    // machine's default route can stay in place untouched.
    if (!covered(any, 0) && !(covered(any, 1) && covered(upperHalf, 1))) {
        add(u"unreachable ::/1 metric 1"_qs);
        add(u"unreachable 8000::/1 metric 1"_qs);
    }
    const QHostAddress linkLocal(u"fe80::"_qs);
    const QHostAddress multicast(u"ff00::"_qs);
    for (const Route &route : machine) {
        const auto [address, length] = QHostAddress::parseSubnet(route.prefix);
        // The default route is outweighed by the halves already.
        if (route.type != RTN_UNICAST || !route.viaGateway || route.dev == tunnel || length <= 0
            || address.protocol() != QAbstractSocket::IPv6Protocol || address.isInSubnet(linkLocal, 10)
            || address.isInSubnet(multicast, 8))
            continue;
        // The new route has the same prefix as the machine's, so the metric decides, and 1 wins
        // over any higher one. For a machine route 2000::/3 through a gateway, a tunnel with ::/0
        // gets "2000::/3 dev wg0 metric 1"; one without IPv6 routes gets "unreachable 2000::/3
        // metric 1".
        if (covered(address, length))
            add(route.prefix + u" dev "_qs + tunnel + u" metric 1"_qs);
        else
            add(u"unreachable "_qs + route.prefix + u" metric 1"_qs);
    }
    return specs;
}

QStringList stillPresent(const QStringList &specs, const QList<Route> &machine)
{
    QStringList present;
    for (const QString &text : specs) {
        const Spec spec = parseSpec(leakSpec(text));
        for (const Route &route : machine) {
            // A dev or metric that the spec does not name matches any value; endpoint routes, for
            // one, are written without a metric.
            if (route.prefix == spec.prefix && (route.type == RTN_UNREACHABLE) == spec.unreachable
                && (spec.dev.isEmpty() || route.dev == spec.dev) && (!spec.metric || route.metric == *spec.metric)) {
                // The text is returned as it was recorded, not in its expanded form, so it can
                // still be compared with the record's own entries.
                present.append(text);
                break;
            }
        }
    }
    return present;
}

QStringList upBatch(const TunnelPlan &plan, const QString &tunnel, const QStringList &endpointRoutes,
                    const QStringList &leakRoutes)
{
    // The order matters. Endpoint routes go in before anything can capture the tunnel's own
    // packets, and the link comes up before the routes through it, because the kernel refuses
    // routes over a link that is down. Leak routes come last, as some of them point into the
    // tunnel as well.
    QStringList batch;
    for (const QString &spec : endpointRoutes)
        batch.append(u"route add "_qs + spec);
    for (const QString &address : plan.addresses)
        batch.append(QStringLiteral("address add %1 dev %2").arg(address, tunnel));
    batch.append(QStringLiteral("link set dev %1 mtu %2 up").arg(tunnel).arg(plan.mtu()));
    for (const QString &route : tunnelRoutes(plan))
        batch.append(QStringLiteral("route replace %1 dev %2").arg(route, tunnel));
    for (const QString &spec : leakRoutes)
        batch.append(u"route add "_qs + leakSpec(spec));
    return batch;
}

QStringList downBatch(const QStringList &endpointRoutes, const QStringList &leakRoutes)
{
    // Works in the reverse order of upBatch: the endpoints keep their host routes until the leak
    // routes are gone. Older records' bare prefixes are expanded first, so that the unreachable
    // route is the one named for deletion.
    QStringList batch;
    for (const QString &spec : leakRoutes)
        batch.append(u"route del "_qs + leakSpec(spec));
    for (const QString &spec : endpointRoutes)
        batch.append(u"route del "_qs + spec);
    return batch;
}

} // namespace tirvo::tunneld::routes
