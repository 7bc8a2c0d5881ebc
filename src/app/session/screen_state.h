#pragma once

#include "core/services/tunnel_controller.h"

namespace tirvo {

// Connected, connecting or authenticating: the power button is bright and the rings show.
inline bool isActiveStage(TunnelStage stage)
{
    return stage == TunnelStage::Connected || stage == TunnelStage::Connecting
            || stage == TunnelStage::Authenticating;
}

// What the user can do, from the tunnel's stage, whether an operation is under way and
// whether a configuration is held. The main screen draws it; the tray's toggle follows it.
struct ScreenState
{
    bool loadingOnly;        // one centred progress ring instead of the content
    bool powerEnabled;       // a tap toggles the tunnel
    bool powerShowsProgress; // a progress ring instead of the power symbol
    bool ringsShown;         // the pulse rings (and the bright gradient)
    friend bool operator==(const ScreenState &, const ScreenState &) = default;

    // `lost`: the tunnel controller cannot be reached, so the stage is unknown: nothing shows
    // as connected or on the way, and a tap tries to reach it again.
    static ScreenState of(TunnelStage stage, bool busy, bool hasConfig, bool lost = false)
    {
        const bool connected = !lost && stage == TunnelStage::Connected;
        const bool onTheWay = !lost && (stage == TunnelStage::Connecting || stage == TunnelStage::Authenticating);
        ScreenState state{};
        state.loadingOnly = busy && !hasConfig;
        state.powerEnabled = (!busy && !onTheWay) || connected;
        state.powerShowsProgress = busy && !connected;
        state.ringsShown = !lost && isActiveStage(stage);
        return state;
    }
};

} // namespace tirvo
