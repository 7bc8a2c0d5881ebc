/*
 * Reads one device entry from JSON; "id" is required and "created_at" checked, yet neither is
 * kept.
 */
#include "core/models/device_info.h"

namespace tirvo {

DeviceInfo DeviceInfo::fromJson(const json::Json &object, const QString &where)
{
    const json::ObjectReader r(object, where);
    (void)r.requiredInteger("id");
    DeviceInfo d;
    d.deviceKey = r.requiredString("device_key");
    // The fallback covers an absent name, matching the member's default.
    d.name = r.optionalString("name").value_or(QStringLiteral("Device"));
    r.checkOptionalString("created_at");
    d.lastSeenAt = r.optionalString("last_seen_at").value_or(QString());
    d.isCurrent = r.optionalBool("is_current").value_or(false);
    return d;
}

} // namespace tirvo
