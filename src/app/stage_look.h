#pragma once

#include "core/services/tunnel_controller.h"

#include <QObject>
#include <QString>

namespace tirvo {

// How one tunnel stage shows to the user, one row per stage: the main screen's stage label,
// power button and rings, the tray's state, and whether a tunnel is still held. The client
// tells apart connected, on the way up (connecting, authenticating) and disconnected; every
// other stage shows as not connected, on the screen and in the tray alike.
class StageLook
{
    Q_GADGET

public:
    // What the tray shows. The table gives the first three; the kill switch's block and the
    // loss of the tunnel service stand over them.
    enum class TrayState {
        Disconnected, // not connected
        Connecting,   // on the way up: connecting or authenticating
        Connected,    // the tunnel carries traffic
        Blocking,     // not connected, and the kill switch holds traffic outside the tunnel back
        ServiceLost,  // the tunnel service cannot be reached: the tunnel's state is unknown
    };
    Q_ENUM(TrayState)

    TunnelStage stage;
    const char16_t *label; // the main screen's stage label
    TrayState tray;
    bool connected; // the clock runs, the rates show, a tap disconnects
    bool onTheWay;  // on the way up: the button is bright, but a tap waits for the stage
    // The tunnel service still holds a tunnel: up, on its way up or down, or recovering from
    // a stale handshake. Quitting asks first, and only leaving these is a drop.
    bool held;

    // Connected or on the way: the bright button and the pulse rings.
    bool active() const { return connected || onTheWay; }
    QString labelText() const { return QString::fromUtf16(label); }

    // The row of `stage`. While the tunnel service cannot be reached (`serviceLost`) the
    // stage may no longer be true: nothing shows as connected or on the way, and the label
    // says the state is unknown; `held` stays the last stage's.
    static StageLook of(TunnelStage stage, bool serviceLost = false);
};

} // namespace tirvo
