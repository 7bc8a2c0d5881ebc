#pragma once

#include "tunneld/core/tunnel_platform.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tirvo::tunneld::win {

// One filter of the Windows Filtering Platform, as data: what the service asks the filtering
// engine for, worked out here where it can be tested on any machine; wfp_filters turns each
// into an FWPM_FILTER0 of the service's own sublayer.
struct FilterRule
{
    // FWPM_LAYER_ALE_AUTH_CONNECT_V4/V6 (a flow this machine opens) and
    // FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4/V6 (a flow another opens to it).
    enum class Layer { ConnectV4, ConnectV6, RecvAcceptV4, RecvAcceptV6 };
    enum class Action { Permit, Block };

    Layer layer = Layer::ConnectV4;
    Action action = Action::Block;
    quint8 weight = 0;                    // 0 to 15, within our sublayer: the higher wins
    std::optional<quint64> interfaceLuid; // on this interface (FWPM_CONDITION_IP_LOCAL_INTERFACE)
    bool loopback = false;                // the loopback flag (FWPM_CONDITION_FLAGS)
    QString remotePrefix;                 // "10.0.0.0/8", "2001:db8::1/128"; empty: any address
    std::optional<quint16> remotePort;
    std::optional<quint8> protocol;       // kUdp, kTcp
    QString name;                         // the filter's display name, "TIRVO VPN: ..."

    static constexpr quint8 kTcp = 6;
    static constexpr quint8 kUdp = 17;

    // Within a sublayer the filter of the highest weight that matches decides: permits for
    // what must get through stand above the blocks they make way in.
    static constexpr quint8 kWeightLoopback = 15;
    static constexpr quint8 kWeightTunnel = 14;
    static constexpr quint8 kWeightEndpoint = 13;
    static constexpr quint8 kWeightNames = 12; // ahead of DHCP and the local networks
    static constexpr quint8 kWeightDhcp = 11;
    static constexpr quint8 kWeightLocal = 10;
    static constexpr quint8 kWeightBlock = 1;

    bool isV6() const { return layer == Layer::ConnectV6 || layer == Layer::RecvAcceptV6; }

    friend bool operator==(const FilterRule &, const FilterRule &) = default;
};

// One line a rule, every field of it, for the journal and for a test that compares plans:
// "connect-v4 block w12 udp port 53 \"TIRVO VPN: ...\"".
QString describe(const FilterRule &rule);

// While a tunnel is up, what its routes alone would let out beside it: IPv6 outside the
// tunnel, when `spec.blockIpv6` and the tunnel does not carry all of IPv6 itself (the local
// IPv6 networks and DHCPv6 stay), and name queries (port 53, UDP and TCP) when
// `spec.blockNames`. Loopback, the tunnel's interface and the endpoints are permitted ahead of
// the blocks. Nothing at all when nothing is to be blocked.
QList<FilterRule> guardPlan(const KillSwitchSpec &spec, quint64 tunnelLuid);

// The kill switch: what the tunnel carries (`spec.tunnelled`) blocked on every interface but
// the tunnel's, all global IPv6 when `spec.blockIpv6`, name queries when `spec.blockNames`;
// loopback, the endpoints, DHCP and the local networks (as the Linux helper's table keeps
// them) permitted so that the machine can reconnect. `tunnelLuid`: the tunnel's interface
// while it stands, permitted above everything but loopback; none once it is gone.
QList<FilterRule> killSwitchPlan(const KillSwitchSpec &spec, std::optional<quint64> tunnelLuid = std::nullopt);


} // namespace tirvo::tunneld::win
