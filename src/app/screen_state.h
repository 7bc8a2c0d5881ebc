#pragma once

#include "app/stage_look.h"

namespace tirvo {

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
        const StageLook look = StageLook::of(stage, lost);
        ScreenState state{};
        state.loadingOnly = busy && !hasConfig;
        state.powerEnabled = (!busy && !look.onTheWay) || look.connected;
        state.powerShowsProgress = busy && !look.connected;
        state.ringsShown = look.active();
        return state;
    }
};

} // namespace tirvo
