#pragma once

#include <QCoro/QCoroTask>

#include <functional>

namespace tirvo {

// The devices sheet and the device-limit recovery, as the main screen reaches them. The
// root hands one in; without one, the menu's devices entry does nothing and a connect
// refused for the device limit leaves the screen idle.
class DeviceFlows
{
public:
    // Fetches, parses and stores the configuration for the selected server again.
    using Refresh = std::function<QCoro::Task<>()>;

    virtual ~DeviceFlows() = default;

    // Walks the user through freeing a device slot; `retry` once one was freed.
    virtual QCoro::Task<> runDeviceLimitRecovery(Refresh retry) = 0;

    // The devices sheet; `onDevicesChanged` after another device was removed. Completes
    // when the sheet closes.
    virtual QCoro::Task<> showDevicesSheet(Refresh onDevicesChanged) = 0;
};

} // namespace tirvo
