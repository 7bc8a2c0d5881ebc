#pragma once

#include <QString>

namespace tirvo {

// Where the computer's name comes from: its fully qualified DNS name (host name and DNS
// domain joined by "."; the host name alone without a domain), or an empty text when the
// system cannot tell. May throw when asking fails.
class DeviceInfoSource
{
public:
    virtual ~DeviceInfoSource() = default;
    virtual QString fullyQualifiedName() const = 0;
};

} // namespace tirvo
