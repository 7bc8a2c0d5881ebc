#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>

namespace tirvo {

// The devices sheet and the device-limit recovery, as the main screen reaches them. The
// root hands one in. `screen` is the screen that asked: once it has gone, a flow ends at its
// next step without another request.
class DeviceFlows
{
public:
    // Fetches, parses and stores the configuration for the selected server again.
    using Refresh = std::function<QCoro::Task<>()>;

    virtual ~DeviceFlows() = default;

    // Explains the limit, offers the devices sheet, then fetches the configuration once
    // more. True when that fetch succeeded; a fetch still refused for the limit gives false,
    // any other error of it is raised.
    virtual QCoro::Task<bool> runDeviceLimitRecovery(Refresh retry, QPointer<QObject> screen) = 0;

    // The devices sheet; `onDevicesChanged` after another device was removed. Completes
    // when the sheet closes.
    virtual QCoro::Task<> showDevicesSheet(Refresh onDevicesChanged, QPointer<QObject> screen) = 0;
};

} // namespace tirvo
