#pragma once

#include "core/utils/json_fields.h"

#include <QString>

namespace tirvo {

// One device registered on the account.
struct DeviceInfo
{
    QString deviceKey;                     // what a removal puts in the request path
    QString name = QStringLiteral("Device");
    QString lastSeenAt;                    // as sent; empty when the backend sent none
    bool isCurrent = false;                // the device that made the request

    static DeviceInfo fromJson(const json::Json &object, const QString &where = {});

    friend bool operator==(const DeviceInfo &, const DeviceInfo &) = default;
};

} // namespace tirvo
