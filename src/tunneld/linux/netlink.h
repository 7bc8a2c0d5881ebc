#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct nlmsghdr;

namespace tirvo::tunneld::netlink {

// One netlink request, built in place: the message header, the family's fixed header, then
// attributes (nested ones through begin/end).
class Request
{
public:
    Request(std::uint16_t type, std::uint16_t flags, const void *familyHeader, std::size_t familyHeaderSize);

    void put(std::uint16_t type, const void *data, std::size_t size);
    std::size_t beginNested(std::uint16_t type);
    void endNested(std::size_t start);

    const std::vector<char> &bytes() const { return m_bytes; }

private:
    std::vector<char> m_bytes;
};

// Sends `request` on a fresh socket of `protocol` (NETLINK_ROUTE, NETLINK_GENERIC) and hands
// every message of the answer to `onMessage`, until the answer is complete. False when the
// kernel refused it, did not answer within a second, or the socket failed.
bool exchange(int protocol, const Request &request, const std::function<void(const nlmsghdr *)> &onMessage);

// The attributes that follow a fixed header of `headerSize` bytes in a message, or inside a
// nested attribute: calls `onAttribute(type, data, size)` for each well-formed one.
void forEachAttribute(const void *data, std::size_t size,
                      const std::function<void(std::uint16_t, const char *, std::size_t)> &onAttribute);
void forEachAttribute(const nlmsghdr *message, std::size_t headerSize,
                      const std::function<void(std::uint16_t, const char *, std::size_t)> &onAttribute);

} // namespace tirvo::tunneld::netlink
