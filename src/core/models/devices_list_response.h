#pragma once

#include "core/models/device_info.h"

#include <QList>

namespace tirvo {

// The account's devices and how many it may have.
struct DevicesListResponse
{
    QList<DeviceInfo> devices;
    qint64 maxDevices = 2;

    static DevicesListResponse fromJson(const json::Json &object);

    friend bool operator==(const DevicesListResponse &, const DevicesListResponse &) = default;
};

} // namespace tirvo
