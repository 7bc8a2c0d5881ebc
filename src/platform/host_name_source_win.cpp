/*
 * Asks Windows for the full DNS name in two calls, one for the length and one for the text; a
 * failure gives an empty string.
 */
#include "platform/host_name_source.h"

#include <windows.h>

#include <vector>

namespace tirvo {

QString HostNameSource::fullyQualifiedName() const
{
    DWORD size = 0;
    GetComputerNameExW(ComputerNameDnsFullyQualified, nullptr, &size);
    if (size == 0)
        return {};
    // This size includes the ending NUL, the one set by the second call does not: 15, then 14 for
    // "pc.example.org".
    std::vector<wchar_t> buffer(size);
    if (!GetComputerNameExW(ComputerNameDnsFullyQualified, buffer.data(), &size))
        return {};
    return QString::fromWCharArray(buffer.data(), int(size));
}

} // namespace tirvo
