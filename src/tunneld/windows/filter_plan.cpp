/*
 * Works out, as plain data, the permit and block filters for two cases: guardPlan for a tunnel
 * that is up, and killSwitchPlan for blocking the tunnelled prefixes with or without a tunnel.
 * Both fill a local Plan, whose methods add one kind of rule at a time in the layers of its
 * family, and return its list. Between two rules that match the same flow the weight decides and
 * not the place in the list, so the order of the calls does not change what gets through. Nothing
 * here touches the system.
 */
#include "tunneld/windows/filter_plan.h"

#include <QHostAddress>
#include <QPair>

#include <initializer_list>

namespace tirvo::tunneld::win {

namespace {

using Layer = FilterRule::Layer;
using Action = FilterRule::Action;

// What stays reachable outside the tunnel while the kill switch blocks, as the Linux helper
// keeps it: the local networks (printers, the router's own page) and what those need.
constexpr const char *kLocal4[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                   "224.0.0.0/24", "255.255.255.255/32"};
// Link-local addresses, unique local addresses and link-scope multicast. Neighbour discovery and
// DHCPv6 work over the first and the last, so IPv6 on the local link depends on them.
constexpr const char *kLocal6[] = {"fe80::/10", "fc00::/7", "ff02::/16"};

constexpr quint16 kNamePort = 53;
// Ports of the server's side. They are matched as the remote port, which is the server's in both
// directions of a flow.
constexpr quint16 kDhcpServerPort = 67;
constexpr quint16 kDhcp6ServerPort = 547;

enum class Family { V4, V6, Both };

// A rule holds for both directions of a flow: what the machine opens (connect) and what it
// accepts from another (recv-accept), so that no flow another side opens gets round it.
QList<Layer> layersOf(Family family)
{
    switch (family) {
    case Family::V4:
        return {Layer::ConnectV4, Layer::RecvAcceptV4};
    case Family::V6:
        return {Layer::ConnectV6, Layer::RecvAcceptV6};
    case Family::Both:
        break;
    }
    return {Layer::ConnectV4, Layer::RecvAcceptV4, Layer::ConnectV6, Layer::RecvAcceptV6};
}

// A colon appears in the text of IPv6 prefixes and not in that of IPv4 ones.
bool isV6(const QString &prefix)
{
    return prefix.contains(u':');
}

QString name(const QString &what)
{
    return u"TIRVO VPN: "_qs + what;
}

FilterRule makeRule(Action action, quint8 weight)
{
    FilterRule made;
    made.action = action;
    made.weight = weight;
    return made;
}

// Builds a plan rule by rule, each in the layers of its family.
class Plan
{
public:
    void add(Family family, FilterRule rule)
    {
        // The rule is this method's own copy, so its layer can be overwritten for each entry: one
        // family gives two rules, Both gives four.
        for (const Layer layer : layersOf(family)) {
            rule.layer = layer;
            m_rules.append(rule);
        }
    }

    void permitLoopback()
    {
        FilterRule rule = makeRule(Action::Permit, FilterRule::kWeightLoopback);
        rule.loopback = true;
        rule.name = name(u"loopback"_qs);
        add(Family::Both, rule);
    }

    void permitTunnel(quint64 luid)
    {
        FilterRule rule = makeRule(Action::Permit, FilterRule::kWeightTunnel);
        rule.interfaceLuid = luid;
        rule.name = name(u"the tunnel"_qs);
        add(Family::Both, rule);
    }

    void permitEndpoints(const QList<QHostAddress> &endpoints)
    {
        QStringList seen;
        for (const QHostAddress &endpoint : endpoints) {
            const bool v6 = endpoint.protocol() == QAbstractSocket::IPv6Protocol;
            if (!v6 && endpoint.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            const QString prefix = endpoint.toString() + (v6 ? u"/128"_qs : u"/32"_qs);
            if (seen.contains(prefix))
                continue;
            seen.append(prefix);
            FilterRule rule = makeRule(Action::Permit, FilterRule::kWeightEndpoint);
            rule.remotePrefix = prefix;
            rule.name = name(u"the endpoint "_qs + endpoint.toString());
            add(v6 ? Family::V6 : Family::V4, rule);
        }
    }

    void blockNames()
    {
        for (const quint8 protocol : {FilterRule::kUdp, FilterRule::kTcp}) {
            FilterRule rule = makeRule(Action::Block, FilterRule::kWeightNames);
            rule.remotePort = kNamePort;
            rule.protocol = protocol;
            rule.name = name(u"name queries outside the tunnel"_qs);
            add(Family::Both, rule);
        }
    }

    // DHCP and the local networks of one family: what a block of that family makes way for.
    void permitLocal(Family family)
    {
        // Takes V4 or V6. Both would run the IPv4 branch and put IPv4 prefixes into the IPv6
        // layers as well. IPv4 gives DHCP and six prefixes, 14 rules over two layers; IPv6 gives
        // DHCPv6 and three prefixes, 8 rules.
        FilterRule dhcp = makeRule(Action::Permit, FilterRule::kWeightDhcp);
        dhcp.protocol = FilterRule::kUdp;
        dhcp.remotePort = family == Family::V6 ? kDhcp6ServerPort : kDhcpServerPort;
        dhcp.name = name(family == Family::V6 ? u"DHCPv6"_qs : u"DHCP"_qs);
        add(family, dhcp);
        const auto permit = [this, family](const char *prefix) {
            FilterRule rule = makeRule(Action::Permit, FilterRule::kWeightLocal);
            rule.remotePrefix = QString::fromLatin1(prefix);
            rule.name = name(u"the local network "_qs + rule.remotePrefix);
            add(family, rule);
        };
        if (family == Family::V6) {
            for (const char *prefix : kLocal6)
                permit(prefix);
        } else {
            for (const char *prefix : kLocal4)
                permit(prefix);
        }
    }

    // One block a prefix; a prefix that holds every address needs no address condition.
    void block(Family family, const QStringList &prefixes, const QString &what)
    {
        for (const QString &prefix : prefixes) {
            // An empty remotePrefix matches any address, and the layers already limit the rule to
            // its family. An empty list adds no rule.
            FilterRule rule = makeRule(Action::Block, FilterRule::kWeightBlock);
            if (prefix != u"0.0.0.0/0" && prefix != u"::/0")
                rule.remotePrefix = prefix;
            rule.name = name(what);
            add(family, rule);
        }
    }

    QList<FilterRule> rules() const { return m_rules; }

private:
    QList<FilterRule> m_rules;
};

// The tunnelled prefixes of one family, without overlaps.
QStringList tunnelled(const KillSwitchSpec &spec, Family family)
{
    QStringList prefixes;
    for (const QString &prefix : spec.tunnelled) {
        if (isV6(prefix) == (family == Family::V6))
            prefixes.append(prefix);
    }
    return TunnelPlan::withoutOverlaps(prefixes);
}

// Whether the tunnel's routes take every IPv6 address (the whole or both halves).
bool carriesAllIpv6(const QStringList &prefixes6)
{
    // Half the IPv6 addresses begin with a 0 bit (::/1) and half with a 1 bit (8000::/1), so the
    // pair equals ::/0. The comparison is by text, so the prefixes have to be spelled this way.
    return prefixes6.contains(u"::/0"_qs) || (prefixes6.contains(u"::/1"_qs) && prefixes6.contains(u"8000::/1"_qs));
}

QString layerName(Layer layer)
{
    switch (layer) {
    case Layer::ConnectV4:
        return u"connect-v4"_qs;
    case Layer::ConnectV6:
        return u"connect-v6"_qs;
    case Layer::RecvAcceptV4:
        return u"accept-v4"_qs;
    case Layer::RecvAcceptV6:
        return u"accept-v6"_qs;
    }
    // Reached just for a value outside the enum; the number keeps such a rule recognisable in the
    // output.
    return u"layer-"_qs + QString::number(int(layer));
}

} // namespace

// Optional conditions are written only when set, so a missing part reads as "any". A rule for the
// tunnel in the first layer starts "connect-v4 permit w14 if 0x" and goes on with the LUID in
// hexadecimal.
QString describe(const FilterRule &rule)
{
    QString text = layerName(rule.layer) + (rule.action == Action::Permit ? u" permit w"_qs : u" block w"_qs)
            + QString::number(rule.weight);
    if (rule.interfaceLuid)
        text += u" if 0x"_qs + QString::number(*rule.interfaceLuid, 16);
    if (rule.loopback)
        text += u" loopback"_qs;
    if (!rule.remotePrefix.isEmpty())
        text += u" to "_qs + rule.remotePrefix;
    if (rule.protocol) {
        text += *rule.protocol == FilterRule::kUdp   ? u" udp"_qs
                : *rule.protocol == FilterRule::kTcp ? u" tcp"_qs
                                                     : u" proto "_qs + QString::number(*rule.protocol);
    }
    if (rule.remotePort)
        text += u" port "_qs + QString::number(*rule.remotePort);
    return text + u" \""_qs + rule.name + u'"';
}

QList<FilterRule> guardPlan(const KillSwitchSpec &spec, quint64 tunnelLuid)
{
    // Where the tunnel carries all of IPv6, its routes keep IPv6 in it already.
    const bool blockIpv6 = spec.blockIpv6 && !carriesAllIpv6(tunnelled(spec, Family::V6));
    if (!blockIpv6 && !spec.blockNames)
        return {};
    // With names blocked, IPv6 left alone and one IPv4 endpoint this makes 18 rules: 4 for
    // loopback, 4 for the tunnel, 2 for the endpoint and 8 for names.
    Plan plan;
    plan.permitLoopback();
    plan.permitTunnel(tunnelLuid);
    plan.permitEndpoints(spec.endpoints);
    if (spec.blockNames)
        plan.blockNames();
    if (blockIpv6) {
        plan.permitLocal(Family::V6);
        plan.block(Family::V6, {u"::/0"_qs}, u"IPv6 outside the tunnel"_qs);
    }
    return plan.rules();
}

QList<FilterRule> killSwitchPlan(const KillSwitchSpec &spec, std::optional<quint64> tunnelLuid)
{
    const QStringList blocked4 = tunnelled(spec, Family::V4);
    // Blocking IPv6 replaces the tunnelled IPv6 prefixes with ::/0, which holds them all. Unlike
    // guardPlan, this does so even when the tunnel carries all of IPv6, because the block has to
    // hold once the tunnel is gone.
    const QStringList blocked6 = spec.blockIpv6 ? QStringList{u"::/0"_qs} : tunnelled(spec, Family::V6);
    Plan plan;
    plan.permitLoopback();
    // Without a LUID no interface but loopback is permitted as a whole, so the blocks apply on
    // whatever interface the routes then choose.
    if (tunnelLuid)
        plan.permitTunnel(*tunnelLuid);
    plan.permitEndpoints(spec.endpoints);
    if (spec.blockNames)
        plan.blockNames();
    // A family without a block has nothing to make way for, so its local permits are left out.
    if (!blocked4.isEmpty())
        plan.permitLocal(Family::V4);
    if (!blocked6.isEmpty())
        plan.permitLocal(Family::V6);
    plan.block(Family::V4, blocked4, u"tunnelled traffic outside the tunnel"_qs);
    plan.block(Family::V6, blocked6,
               spec.blockIpv6 ? u"IPv6 outside the tunnel"_qs : u"tunnelled traffic outside the tunnel"_qs);
    return plan.rules();
}

} // namespace tirvo::tunneld::win
