/*
 * Checks the filter rules that killSwitchPlan and guardPlan return, as plain lists and without
 * touching a filtering engine. The rule tests turn a plan into text with grouped() and compare it,
 * order included, with lines assembled from the constants below. The verdict tests instead run a
 * made-up flow through verdict(), a small model of how weights settle a conflict, so a changed
 * weight shows up both as text and as behaviour. The last test covers the pruning of tunnelled
 * prefixes. Each test slot takes its rows from the slot of the same name ending in _data, which Qt
 * Test calls first.
 */
#include "tunneld/windows/filter_plan.h"

#include <QtTest>

#include <optional>

using tirvo::tunneld::KillSwitchSpec;
using tirvo::tunneld::win::FilterRule;
using tirvo::tunneld::win::describe;
using tirvo::tunneld::win::guardPlan;
using tirvo::tunneld::win::killSwitchPlan;

// Qt Test keeps column values by meta-type. The macro specialises a Qt template, so it has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(KillSwitchSpec)

namespace {

using Layer = FilterRule::Layer;

KillSwitchSpec spec(const QStringList &endpoints, const QStringList &tunnelled, bool blockIpv6, bool blockNames)
{
    KillSwitchSpec made;
    made.interfaceName = u"tirvo0"_qs;
    for (const QString &endpoint : endpoints)
        made.endpoints.append(QHostAddress(endpoint));
    made.tunnelled = tunnelled;
    made.blockIpv6 = blockIpv6;
    made.blockNames = blockNames;
    return made;
}

// A plan one line a rule, the layers of rules that differ only in their layer joined in front
// ("connect-v4 accept-v4: permit w13 to 192.0.2.1/32 ..."), so that a table can say every
// field of every rule and still be read.
QStringList grouped(const QList<FilterRule> &plan)
{
    QStringList lines;
    QString lastRest;
    for (const FilterRule &rule : plan) {
        const QString text = describe(rule);
        // Relies on describe() putting the layer first and a space after it; first() and sliced()
        // have no valid position to work with if there is no space.
        const qsizetype space = text.indexOf(u' ');
        const QString layer = text.first(space);
        const QString rest = text.sliced(space + 1);
        // Only neighbouring rules are joined, so the order of the plan stays visible: the same
        // rule coming back later starts a line of its own.
        if (!lines.isEmpty() && rest == lastRest) {
            // The layer is slipped in before the colon: "connect-v4: permit w15 loopback ..."
            // followed by the same rule for accept-v4 becomes "connect-v4 accept-v4: permit w15
            // loopback ...". lastRest already equals rest here and needs no update.
            lines.last().replace(u": "_qs + rest, u' ' + layer + u": "_qs + rest);
        } else {
            lines.append(layer + u": "_qs + rest);
            lastRest = rest;
        }
    }
    return lines;
}

// The layers stand in the order the plan must emit them, because grouped() appends them as they
// come.
const QString kBoth = u"connect-v4 accept-v4 connect-v6 accept-v6: "_qs;
const QString kV4 = u"connect-v4 accept-v4: "_qs;
const QString kV6 = u"connect-v6 accept-v6: "_qs;

// The weights form a ladder: loopback 15, the tunnel 14, endpoints 13, blocked names 12, DHCP 11,
// local networks 10, the broad blocks 1. Moving one past another changes which rule wins where
// both match.
const QString kLoopback = kBoth + u"permit w15 loopback \"TIRVO VPN: loopback\""_qs;
const QStringList kNames = {kBoth + u"block w12 udp port 53 \"TIRVO VPN: name queries outside the tunnel\""_qs,
                            kBoth + u"block w12 tcp port 53 \"TIRVO VPN: name queries outside the tunnel\""_qs};
// Expected only where a kill switch plan blocks tunnelled IPv4. The guard plan blocks IPv4 for
// port 53 alone, so its rows leave this list out.
const QStringList kLocal4 = {
        kV4 + u"permit w11 udp port 67 \"TIRVO VPN: DHCP\""_qs,
        kV4 + u"permit w10 to 10.0.0.0/8 \"TIRVO VPN: the local network 10.0.0.0/8\""_qs,
        kV4 + u"permit w10 to 172.16.0.0/12 \"TIRVO VPN: the local network 172.16.0.0/12\""_qs,
        kV4 + u"permit w10 to 192.168.0.0/16 \"TIRVO VPN: the local network 192.168.0.0/16\""_qs,
        kV4 + u"permit w10 to 169.254.0.0/16 \"TIRVO VPN: the local network 169.254.0.0/16\""_qs,
        kV4 + u"permit w10 to 224.0.0.0/24 \"TIRVO VPN: the local network 224.0.0.0/24\""_qs,
        kV4 + u"permit w10 to 255.255.255.255/32 \"TIRVO VPN: the local network 255.255.255.255/32\""_qs};
// Goes with a w1 block on IPv6, whether of the whole family or of a tunnelled prefix; rows without
// such a block expect none of these permits.
const QStringList kLocal6 = {kV6 + u"permit w11 udp port 547 \"TIRVO VPN: DHCPv6\""_qs,
                             kV6 + u"permit w10 to fe80::/10 \"TIRVO VPN: the local network fe80::/10\""_qs,
                             kV6 + u"permit w10 to fc00::/7 \"TIRVO VPN: the local network fc00::/7\""_qs,
                             kV6 + u"permit w10 to ff02::/16 \"TIRVO VPN: the local network ff02::/16\""_qs};
const QString kBlockIpv6 = kV6 + u"block w1 \"TIRVO VPN: IPv6 outside the tunnel\""_qs;

// The LUID is written in lower-case hex without padding, so kTunnelLuid reads "if 0x6000001".
QString tunnel(quint64 luid)
{
    return kBoth + u"permit w14 if 0x"_qs + QString::number(luid, 16) + u" \"TIRVO VPN: the tunnel\""_qs;
}

// An empty prefix stands for the whole family, and the " to ..." part is then left out altogether.
QString blockTunnelled(const QString &family, const QString &prefix)
{
    return family + u"block w1"_qs + (prefix.isEmpty() ? QString() : u" to "_qs + prefix)
            + u" \"TIRVO VPN: tunnelled traffic outside the tunnel\""_qs;
}

// One flow as the filtering engine classifies it.
struct Flow
{
    // The defaults describe an ordinary TCP flow to port 443 outside the tunnel, so a row states
    // only what sets its flow apart.
    Layer layer = Layer::ConnectV4;
    QString remote;
    quint16 port = 443;
    quint8 protocol = FilterRule::kTcp;
    quint64 luid = 0x20; // the Wi-Fi's
    bool loopback = false;
};

// What our sublayer decides for a flow: the matching filter of the highest weight, as the
// engine arbitrates within one sublayer ("permit", "block"); "none" when no filter of ours
// matches (the flow is then left to the rest of the machine's filters).
QString verdict(const QList<FilterRule> &plan, const Flow &flow)
{
    const QHostAddress remote(flow.remote);
    const FilterRule *decides = nullptr;
    for (const FilterRule &rule : plan) {
        // A condition the rule leaves unset matches any flow, while those that are set must all
        // hold. A rule without the loopback flag therefore applies to loopback flows too.
        if (rule.layer != flow.layer || (rule.interfaceLuid && *rule.interfaceLuid != flow.luid)
            || (rule.loopback && !flow.loopback) || (rule.remotePort && *rule.remotePort != flow.port)
            || (rule.protocol && *rule.protocol != flow.protocol))
            continue;
        if (!rule.remotePrefix.isEmpty() && !remote.isInSubnet(QHostAddress::parseSubnet(rule.remotePrefix)))
            continue;
        if (!decides || rule.weight > decides->weight)
            decides = &rule;
    }
    if (!decides)
        return u"none"_qs;
    return decides->action == FilterRule::Action::Permit ? u"permit"_qs : u"block"_qs;
}

Flow flow(Layer layer, const QString &remote, quint16 port = 443, quint8 protocol = FilterRule::kTcp)
{
    Flow made;
    made.layer = layer;
    made.remote = remote;
    made.port = port;
    made.protocol = protocol;
    return made;
}

// Takes the flow by value and returns the changed copy, so it can wrap a flow() call inside a
// table row.
Flow onInterface(Flow made, quint64 luid)
{
    made.luid = luid;
    return made;
}

Flow onLoopback(Flow made)
{
    made.loopback = true;
    return made;
}

// Must differ from the default LUID in Flow, or flows meant to be outside the tunnel would match
// its w14 permit.
constexpr quint64 kTunnelLuid = 0x6000001;

} // namespace

// Has to follow the definition of Flow, since a meta-type needs the complete type.
Q_DECLARE_METATYPE(Flow)
Q_DECLARE_METATYPE(std::optional<quint64>)

class TestFilterPlan : public QObject
{
    Q_OBJECT

private slots:
    void killSwitchRules_data()
    {
        // The names given here must match those in QFETCH, and each row streams its values in the
        // order of the columns.
        QTest::addColumn<KillSwitchSpec>("spec");
        QTest::addColumn<std::optional<quint64>>("luid");
        QTest::addColumn<QStringList>("expected");

        // Without a LUID there is no tunnel permit. IPv6 is not among the tunnelled prefixes, yet
        // blockIpv6 adds the family-wide block and, with it, the local IPv6 permits.
        QTest::newRow("0.0.0.0/0 as halves, names, IPv6 blocked")
                << spec({u"203.0.113.5"_qs}, {u"0.0.0.0/1"_qs, u"128.0.0.0/1"_qs}, true, true)
                << std::optional<quint64>()
                << (QStringList{kLoopback,
                                kV4 + u"permit w13 to 203.0.113.5/32 \"TIRVO VPN: the endpoint 203.0.113.5\""_qs}
                    + kNames + kLocal4 + kLocal6
                    + QStringList{blockTunnelled(kV4, u"0.0.0.0/1"_qs), blockTunnelled(kV4, u"128.0.0.0/1"_qs),
                                  kBlockIpv6});
        // The whole of IPv4 needs no address at all; what it holds is no second filter. Without
        // names or IPv6 of its own to block, nothing of IPv6 is touched.
        QTest::newRow("0.0.0.0/0 beside what it holds, the tunnel up, no endpoint literal, names off")
                << spec({}, {u"10.1.2.3/8"_qs, u"0.0.0.0/0"_qs, u"0.0.0.0/1"_qs}, false, false)
                << std::optional<quint64>(kTunnelLuid)
                << (QStringList{kLoopback, tunnel(kTunnelLuid)} + kLocal4 + QStringList{blockTunnelled(kV4, {})});
        // The repeated endpoint yields one permit, at the place where it was first named. With
        // blockIpv6 off, only the tunnelled /48 is blocked in IPv6, not the whole family.
        QTest::newRow("an IPv6 endpoint, named twice, IPv6 tunnelled and not blocked otherwise")
                << spec({u"2001:db8::1"_qs, u"192.0.2.7"_qs, u"2001:db8::1"_qs},
                        {u"10.8.0.0/24"_qs, u"2001:db8:100::/48"_qs}, false, true)
                << std::optional<quint64>()
                << (QStringList{kLoopback,
                                kV6 + u"permit w13 to 2001:db8::1/128 \"TIRVO VPN: the endpoint 2001:db8::1\""_qs,
                                kV4 + u"permit w13 to 192.0.2.7/32 \"TIRVO VPN: the endpoint 192.0.2.7\""_qs}
                    + kNames + kLocal4 + kLocal6
                    + QStringList{blockTunnelled(kV4, u"10.8.0.0/24"_qs),
                                  blockTunnelled(kV6, u"2001:db8:100::/48"_qs)});
        // With no IPv4 prefix and names off, loopback is the only rule left on the IPv4 layers.
        QTest::newRow("nothing tunnelled but IPv6 blocked")
                << spec({}, {}, true, false) << std::optional<quint64>()
                << (QStringList{kLoopback} + kLocal6 + QStringList{kBlockIpv6});
    }

    void killSwitchRules()
    {
        // The fetched variable hides the helper function spec() for the rest of this body.
        QFETCH(KillSwitchSpec, spec);
        QFETCH(std::optional<quint64>, luid);
        QFETCH(QStringList, expected);
        QCOMPARE(grouped(killSwitchPlan(spec, luid)), expected);
    }

    void guardRules_data()
    {
        QTest::addColumn<KillSwitchSpec>("spec");
        QTest::addColumn<QStringList>("expected");

        // The tunnelled IPv4 halves lead to no block here, unlike in the kill switch plan for the
        // same spec.
        QTest::newRow("names, no IPv6 of its own")
                << spec({u"203.0.113.5"_qs}, {u"0.0.0.0/1"_qs, u"128.0.0.0/1"_qs}, true, true)
                << (QStringList{kLoopback, tunnel(kTunnelLuid),
                                kV4 + u"permit w13 to 203.0.113.5/32 \"TIRVO VPN: the endpoint 203.0.113.5\""_qs}
                    + kNames + kLocal6 + QStringList{kBlockIpv6});
        // ::/1 and 8000::/1 together cover all of IPv6, so blockIpv6 has nothing left to block;
        // the name blocks still apply to both families.
        QTest::newRow("all of IPv6 carried as halves, names on")
                << spec({u"2001:db8::1"_qs}, {u"0.0.0.0/1"_qs, u"::/1"_qs, u"8000::/1"_qs}, true, true)
                << (QStringList{kLoopback, tunnel(kTunnelLuid),
                                kV6 + u"permit w13 to 2001:db8::1/128 \"TIRVO VPN: the endpoint 2001:db8::1\""_qs}
                    + kNames);
        // Part of IPv6 in the tunnel leaves the rest to leak: it is blocked outside the tunnel.
        QTest::newRow("part of IPv6 carried, names off, no endpoint literal")
                << spec({}, {u"2001:db8::/32"_qs}, true, false)
                << (QStringList{kLoopback, tunnel(kTunnelLuid)} + kLocal6 + QStringList{kBlockIpv6});
        // With nothing to block, the plan must be wholly empty, without even the loopback, tunnel
        // or endpoint permits.
        QTest::newRow("all of IPv6 carried, names off") << spec({u"192.0.2.1"_qs}, {u"::/0"_qs}, true, false)
                                                        << QStringList();
        QTest::newRow("IPv6 leaks allowed, names off")
                << spec({u"192.0.2.1"_qs}, {u"0.0.0.0/1"_qs, u"128.0.0.0/1"_qs}, false, false) << QStringList();
    }

    void guardRules()
    {
        QFETCH(KillSwitchSpec, spec);
        QFETCH(QStringList, expected);
        QCOMPARE(grouped(guardPlan(spec, kTunnelLuid)), expected);
    }

    // What the rules mean for flows a user meets, as the engine weighs them: the weights put
    // each permit where it belongs among the blocks.
    void killSwitchVerdicts_data()
    {
        QTest::addColumn<Flow>("flow");
        QTest::addColumn<QString>("expected");
        const QString block = u"block"_qs;
        const QString permit = u"permit"_qs;
        QTest::newRow("the web outside the tunnel") << flow(Layer::ConnectV4, u"93.184.216.34"_qs) << block;
        QTest::newRow("a flow opened from outside") << flow(Layer::RecvAcceptV4, u"93.184.216.34"_qs) << block;
        QTest::newRow("the web in the tunnel") << onInterface(flow(Layer::ConnectV4, u"93.184.216.34"_qs), kTunnelLuid)
                                               << permit;
        QTest::newRow("the endpoint") << flow(Layer::ConnectV4, u"203.0.113.5"_qs, 51820, FilterRule::kUdp) << permit;
        // The endpoint's w13 outranks the w12 name block, which keeps a server listening on port
        // 53 reachable.
        QTest::newRow("an endpoint on port 53") << flow(Layer::ConnectV4, u"203.0.113.5"_qs, 53, FilterRule::kUdp)
                                                << permit;
        QTest::newRow("the LAN's printer") << flow(Layer::ConnectV4, u"192.168.1.20"_qs, 631) << permit;
        QTest::newRow("the LAN's resolver") << flow(Layer::ConnectV4, u"192.168.1.1"_qs, 53, FilterRule::kUdp) << block;
        // The default protocol is TCP, so this row exercises the second of the two name blocks.
        QTest::newRow("a resolver over TCP") << flow(Layer::ConnectV4, u"1.1.1.1"_qs, 53) << block;
        QTest::newRow("the tunnel's resolver")
                << onInterface(flow(Layer::ConnectV4, u"10.9.0.1"_qs, 53, FilterRule::kUdp), kTunnelLuid) << permit;
        QTest::newRow("a local resolver") << onLoopback(flow(Layer::ConnectV4, u"127.0.0.1"_qs, 53, FilterRule::kUdp))
                                          << permit;
        QTest::newRow("DHCP") << flow(Layer::ConnectV4, u"255.255.255.255"_qs, 67, FilterRule::kUdp) << permit;
        QTest::newRow("global IPv6") << flow(Layer::ConnectV6, u"2606:4700::1111"_qs) << block;
        QTest::newRow("link-local IPv6") << flow(Layer::ConnectV6, u"fe80::1"_qs) << permit;
        QTest::newRow("IPv6 in the tunnel") << onInterface(flow(Layer::ConnectV6, u"2606:4700::1111"_qs), kTunnelLuid)
                                            << permit;
    }

    void killSwitchVerdicts()
    {
        QFETCH(Flow, flow);
        QFETCH(QString, expected);
        // The LUID is given, so the plan holds the tunnel permit that the rows on the tunnel's
        // interface depend on.
        const auto plan = killSwitchPlan(spec({u"203.0.113.5"_qs}, {u"0.0.0.0/1"_qs, u"128.0.0.0/1"_qs}, true, true),
                                         kTunnelLuid);
        QCOMPARE(verdict(plan, flow), expected);
    }

    // While the tunnel is up only names and IPv6 are held back; the rest is the routes' to carry.
    void guardVerdicts_data()
    {
        QTest::addColumn<Flow>("flow");
        QTest::addColumn<QString>("expected");
        const QString block = u"block"_qs;
        const QString permit = u"permit"_qs;
        // "none" rather than "permit": no rule of the guard plan matches, and that is a different
        // outcome from being let through.
        QTest::newRow("the web, left to the routes") << flow(Layer::ConnectV4, u"93.184.216.34"_qs)
                                                     << u"none"_qs;
        QTest::newRow("the LAN's resolver") << flow(Layer::ConnectV4, u"192.168.1.1"_qs, 53, FilterRule::kUdp) << block;
        QTest::newRow("the tunnel's resolver")
                << onInterface(flow(Layer::ConnectV6, u"fd00::1"_qs, 53, FilterRule::kUdp), kTunnelLuid) << permit;
        QTest::newRow("global IPv6 beside the tunnel") << flow(Layer::RecvAcceptV6, u"2606:4700::1111"_qs) << block;
        // fc00::/7 spans fc00 to fdff, so fd12:3456::8 gets the w10 permit over the w1 block.
        QTest::newRow("ULA on the LAN") << flow(Layer::ConnectV6, u"fd12:3456::8"_qs, 445) << permit;
    }

    void guardVerdicts()
    {
        QFETCH(Flow, flow);
        QFETCH(QString, expected);
        const auto plan = guardPlan(spec({u"203.0.113.5"_qs}, {u"0.0.0.0/1"_qs, u"128.0.0.0/1"_qs}, true, true),
                                    kTunnelLuid);
        QCOMPARE(verdict(plan, flow), expected);
    }

    void overlapsGo_data()
    {
        QTest::addColumn<QStringList>("prefixes");
        QTest::addColumn<QStringList>("expected");
        // The /8 stands between the two prefixes it holds, so both an earlier and a later entry
        // must go.
        QTest::newRow("held by a shorter one") << QStringList{u"10.1.2.3/24"_qs, u"10.0.0.0/8"_qs, u"10.0.0.0/16"_qs}
                                               << QStringList{u"10.0.0.0/8"_qs};
        QTest::newRow("twice, and what is no prefix")
                << QStringList{u"192.0.2.0/24"_qs, u"banana"_qs, u"192.0.2.9/24"_qs, u"10.0.0.0/33"_qs}
                << QStringList{u"192.0.2.0/24"_qs};
        QTest::newRow("families apart")
                << QStringList{u"0.0.0.0/0"_qs, u"2001:db8::/32"_qs, u"::/0"_qs, u"10.0.0.0/8"_qs}
                << QStringList{u"0.0.0.0/0"_qs, u"::/0"_qs};
        QTest::newRow("halves stay two") << QStringList{u"0.0.0.0/1"_qs, u"128.0.0.0/1"_qs}
                                         << QStringList{u"0.0.0.0/1"_qs, u"128.0.0.0/1"_qs};
    }

    void overlapsGo()
    {
        QFETCH(QStringList, prefixes);
        QFETCH(QStringList, expected);
        QCOMPARE(tirvo::tunneld::TunnelPlan::withoutOverlaps(prefixes), expected);
    }
};

QTEST_GUILESS_MAIN(TestFilterPlan)
#include "tst_filter_plan.moc"
