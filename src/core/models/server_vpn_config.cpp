/*
 * Builds a ServerVpnConfig from the backend's reply; all three strings are required, and the
 * configuration text stays unparsed.
 */
#include "core/models/server_vpn_config.h"

namespace tirvo {

ServerVpnConfig ServerVpnConfig::fromJson(const json::Json &object)
{
    const json::ObjectReader r(object);
    return ServerVpnConfig{
        .config = r.requiredString("config"),
        .endpoint = r.requiredString("endpoint"),
        .clientIp = r.requiredString("client_ip"),
    };
}

} // namespace tirvo
