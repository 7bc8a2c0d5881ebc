/*
 * Turns a tunnel stage into what the user sees, by way of a constant table indexed with the
 * stage's numeric value. Two compile-time checks keep rows and enum aligned, so a lookup needs no
 * search. The lookup works on a copy of the row and adjusts that copy when the service is lost,
 * leaving the table as it is.
 */
#include "app/stage_look.h"

#include <iterator>

namespace tirvo {

namespace {

using Tray = StageLook::TrayState;

constexpr char16_t kConnectedFor[] = u"Холболтын хугацаа";
constexpr char16_t kConnecting[] = u"Холбогдож байна…";
constexpr char16_t kNotConnected[] = u"Холбогдоогүй";
constexpr char16_t kUnknown[] = u"Төлөв тодорхойгүй";

// In the order of TunnelStage.
constexpr StageLook kLooks[] = {
        // stage                        label          tray               connected onTheWay held
        {TunnelStage::Preparing,         kNotConnected, Tray::Disconnected, false,    false,   true},
        {TunnelStage::Connecting,        kConnecting,   Tray::Connecting,   false,    true,    true},
        {TunnelStage::Authenticating,    kConnecting,   Tray::Connecting,   false,    true,    true},
        {TunnelStage::Connected,         kConnectedFor, Tray::Connected,    true,     false,   true},
        {TunnelStage::Reconnect,         kNotConnected, Tray::Disconnected, false,    false,   true},
        {TunnelStage::WaitingConnection, kNotConnected, Tray::Disconnected, false,    false,   true},
        {TunnelStage::Disconnecting,     kNotConnected, Tray::Disconnected, false,    false,   true},
        {TunnelStage::Disconnected,      kNotConnected, Tray::Disconnected, false,    false,   false},
        {TunnelStage::NoConnection,      kNotConnected, Tray::Disconnected, false,    false,   false},
        {TunnelStage::Denied,            kNotConnected, Tray::Disconnected, false,    false,   false},
        {TunnelStage::Exiting,           kNotConnected, Tray::Disconnected, false,    false,   false},
};

constexpr bool inStageOrder()
{
    for (std::size_t i = 0; i < std::size(kLooks); ++i) {
        if (std::size_t(kLooks[i].stage) != i)
            return false;
    }
    return true;
}
static_assert(inStageOrder(), "one row per stage, in the order of TunnelStage");
// The order check alone would pass a table that lacks its last rows. A stage added after Exiting
// would get past both checks and take the Disconnected row at run time.
static_assert(std::size(kLooks) == std::size_t(TunnelStage::Exiting) + 1, "a row for every stage");

} // namespace

StageLook StageLook::of(TunnelStage stage, bool serviceLost)
{
    // A negative value would wrap to a huge index, so the single bound check below covers both
    // ends.
    const auto index = std::size_t(stage);
    // A value that is no stage shows as a tunnel that is down.
    StageLook look = index < std::size(kLooks) ? kLooks[index] : kLooks[std::size_t(TunnelStage::Disconnected)];
    look.stage = stage;
    // `held` is left alone: Connected with the service lost gives connected false but held true.
    if (serviceLost) {
        look.label = kUnknown;
        look.tray = Tray::ServiceLost;
        look.connected = false;
        look.onTheWay = false;
    }
    return look;
}

} // namespace tirvo
