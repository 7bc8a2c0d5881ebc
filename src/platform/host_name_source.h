#pragma once

#include "core/services/device_info_source.h"

namespace tirvo {

// The computer's fully qualified DNS name as the operating system reports it.
class HostNameSource final : public DeviceInfoSource
{
public:
    QString fullyQualifiedName() const override;

    // "host.domain"; the host alone without a domain, or when it already ends in the domain.
    static QString join(QString host, QString domain);
};

} // namespace tirvo
