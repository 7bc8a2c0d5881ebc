#pragma once

#include <QString>

namespace tirvo {

// A checked WireGuard configuration, the one form in which a configuration travels inside
// the client.
struct VpnConfig
{
    QString wgQuickConfig; // the whole text, trimmed at both ends
    QString serverAddress; // the first peer Endpoint, normally "host:port"; never empty
    QString name;          // the tunnel's display name

    friend bool operator==(const VpnConfig &, const VpnConfig &) = default;
};

} // namespace tirvo
