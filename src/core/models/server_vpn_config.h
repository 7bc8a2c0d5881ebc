#pragma once

#include "core/utils/json_fields.h"

#include <QString>

namespace tirvo {

// The WireGuard configuration the backend issued for this device.
struct ServerVpnConfig
{
    QString config;   // configuration text, checked by ConfigParser
    QString endpoint; // the server's endpoint as the backend states it
    QString clientIp; // this device's address inside the tunnel

    static ServerVpnConfig fromJson(const json::Json &object);

    friend bool operator==(const ServerVpnConfig &, const ServerVpnConfig &) = default;
};

} // namespace tirvo
