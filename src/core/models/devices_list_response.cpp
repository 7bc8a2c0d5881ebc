/*
 * Builds the device list from a reply in which both fields may be absent: no "devices" gives an
 * empty list, no "max_devices" a limit of 2.
 */
#include "core/models/devices_list_response.h"

namespace tirvo {

DevicesListResponse DevicesListResponse::fromJson(const json::Json &object)
{
    const json::ObjectReader r(object);
    DevicesListResponse list;
    if (const json::Json *devices = r.optionalArray("devices")) {
        list.devices.reserve(qsizetype(devices->size()));
        qsizetype i = 0;
        for (const json::Json &element : *devices) {
            // The index starts at 0, so the third element's label ends in "[2]".
            list.devices.append(DeviceInfo::fromJson(
                    element, QStringLiteral("%1[%2]").arg(r.nameOf("devices")).arg(i++)));
        }
    }
    list.maxDevices = r.optionalInteger("max_devices").value_or(2);
    return list;
}

} // namespace tirvo
