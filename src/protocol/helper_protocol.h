#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace tirvo {

Q_NAMESPACE

// The stages a tunnel controller reports. The client tells apart Connected, Connecting and
// Authenticating (on the way up) and Disconnected; every other stage counts as not connected.
enum class TunnelStage {
    Preparing,         // getting ready to bring the tunnel up
    Connecting,        // the interface is being brought up, or waits for its first handshake
    Authenticating,    // the controller is proving its identity to the server
    Connected,         // the tunnel carries traffic
    Reconnect,         // the tunnel is up but its handshake has gone stale
    WaitingConnection, // waiting for a network to appear
    Disconnecting,     // the tunnel is being taken down
    Disconnected,      // no tunnel
    NoConnection,      // no network to build the tunnel on
    Denied,            // the system refused the tunnel
    Exiting,           // the controller is shutting down
};
Q_ENUM_NS(TunnelStage)

// A stage's name on the wire ("connected", "waitingConnection"), from protocol::kStageNames;
// empty for a value that is no stage.
QString tunnelStageName(TunnelStage stage);
// The stage of exactly that name; nothing for any other text.
std::optional<TunnelStage> tunnelStageFromName(const QString &name);

} // namespace tirvo

// The helper's socket speaks one JSON object a line.
//   request  {"id":N,"op":"initialize","interface":"wg0","name":"…"}
//            {"id":N,"op":"start","server":"host:port","config":"…","provider":"…"[,"killSwitch":bool]}
//            {"id":N,"op":"stop"[,"keepBlocking":bool]}  (true: the client stops on its own, not
//            the user: a kill switch that guarded the tunnel stays and blocks, as after a drop)
//            {"id":N,"op":"probe","hosts":["192.0.2.7",…]}   (ICMP round trips measured by the
//            helper for a client whose own ping sockets are not allowed; IPv4 addresses only)
//   reply    {"id":N,"ok":true[,"accepted":bool][,"stage":"…"]} or {"id":N,"ok":false,"error":"…"}
//            probe: {"id":N,"ok":true,"roundTrips":[ms or null, …]} in the hosts' order
//   event    {"event":"stage","stage":"connected"[,"blocking":bool]}  (also sent at once to a
//            new client; "blocking": the kill switch holds traffic outside the tunnel back)
//            {"event":"traffic","downloadSpeed":KiB/s,"uploadSpeed":KiB/s}
//            {"event":"refused","error":"…"}        (then the connection is closed)
// A client and a helper of different versions meet after an upgrade: a name here, once
// given, never changes.
namespace tirvo::protocol {

// Members.
inline constexpr char kId[] = "id";
inline constexpr char kOp[] = "op";
inline constexpr char kOk[] = "ok";
inline constexpr char kError[] = "error";
inline constexpr char kAccepted[] = "accepted";
inline constexpr char kStage[] = "stage";
inline constexpr char kEvent[] = "event";
inline constexpr char kInterface[] = "interface";
inline constexpr char kName[] = "name";
inline constexpr char kServer[] = "server";
inline constexpr char kConfig[] = "config";
inline constexpr char kProvider[] = "provider";
inline constexpr char kDownloadSpeed[] = "downloadSpeed";
inline constexpr char kUploadSpeed[] = "uploadSpeed";
inline constexpr char kKillSwitch[] = "killSwitch";
inline constexpr char kBlocking[] = "blocking";
inline constexpr char kKeepBlocking[] = "keepBlocking";
inline constexpr char kHosts[] = "hosts";
inline constexpr char kRoundTrips[] = "roundTrips";

// Requests, in "op".
inline constexpr char kOpInitialize[] = "initialize";
inline constexpr char kOpStart[] = "start";
inline constexpr char kOpStop[] = "stop";
inline constexpr char kOpProbe[] = "probe";

// What the helper measures for one client: at most this many hosts a request, and one
// request a user in this many milliseconds.
inline constexpr int kProbeHostLimit = 64;
inline constexpr int kProbeIntervalMs = 10000;

// Events, in "event".
inline constexpr char kEventStage[] = "stage";
inline constexpr char kEventTraffic[] = "traffic";
inline constexpr char kEventRefused[] = "refused";

struct StageName
{
    TunnelStage stage;
    const char *name;
};

// Every stage's name, in the enum's order.
inline constexpr StageName kStageNames[] = {
    {TunnelStage::Preparing, "preparing"},
    {TunnelStage::Connecting, "connecting"},
    {TunnelStage::Authenticating, "authenticating"},
    {TunnelStage::Connected, "connected"},
    {TunnelStage::Reconnect, "reconnect"},
    {TunnelStage::WaitingConnection, "waitingConnection"},
    {TunnelStage::Disconnecting, "disconnecting"},
    {TunnelStage::Disconnected, "disconnected"},
    {TunnelStage::NoConnection, "noConnection"},
    {TunnelStage::Denied, "denied"},
    {TunnelStage::Exiting, "exiting"},
};

constexpr bool stageNamesInEnumOrder()
{
    int index = 0;
    for (const StageName &entry : kStageNames) {
        if (int(entry.stage) != index++)
            return false;
    }
    return index == int(TunnelStage::Exiting) + 1;
}
static_assert(stageNamesInEnumOrder(), "every stage needs its wire name, in the enum's order");

} // namespace tirvo::protocol
