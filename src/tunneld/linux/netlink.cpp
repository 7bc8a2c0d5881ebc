/*
 * Builds netlink requests in a flat byte buffer, carries out one exchange per socket and walks the
 * attributes of what comes back. A request grows by appending, and its total length is filled in
 * only when it is sent. Replies go to the caller's callback message by message, pointing into a
 * receive buffer that the next read overwrites.
 */
#include "tunneld/linux/netlink.h"
#include "tunneld/linux/unique_fd.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace tirvo::tunneld::netlink {

namespace {

constexpr std::size_t align(std::size_t size)
{
    return (size + NLA_ALIGNTO - 1) & ~std::size_t(NLA_ALIGNTO - 1);
}

} // namespace

Request::Request(std::uint16_t type, std::uint16_t flags, const void *familyHeader, std::size_t familyHeaderSize)
    : m_bytes(NLMSG_HDRLEN + align(familyHeaderSize), 0)
{
    auto *header = reinterpret_cast<nlmsghdr *>(m_bytes.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = flags;
    header->nlmsg_seq = 1;
    std::memcpy(m_bytes.data() + NLMSG_HDRLEN, familyHeader, familyHeaderSize);
}

void Request::put(std::uint16_t type, const void *data, std::size_t size)
{
    const std::size_t start = m_bytes.size();
    // The padding takes room in the buffer but is not counted in nla_len: a 5-byte value gets
    // length 9 and occupies 12 bytes.
    m_bytes.resize(start + align(NLA_HDRLEN + size), 0);
    nlattr attribute{};
    attribute.nla_len = std::uint16_t(NLA_HDRLEN + size);
    attribute.nla_type = type;
    std::memcpy(m_bytes.data() + start, &attribute, sizeof attribute);
    if (size > 0)
        std::memcpy(m_bytes.data() + start + NLA_HDRLEN, data, size);
}

std::size_t Request::beginNested(std::uint16_t type)
{
    // An offset rather than a pointer, because later puts may move the buffer.
    const std::size_t start = m_bytes.size();
    put(type | NLA_F_NESTED, nullptr, 0);
    return start;
}

void Request::endNested(std::size_t start)
{
    nlattr attribute{};
    std::memcpy(&attribute, m_bytes.data() + start, sizeof attribute);
    // Counts everything up to the buffer's end, so close the nest before adding a sibling: two
    // 8-byte attributes inside give 4 + 16 = 20.
    attribute.nla_len = std::uint16_t(m_bytes.size() - start);
    std::memcpy(m_bytes.data() + start, &attribute, sizeof attribute);
}

bool exchange(int protocol, const Request &request, const std::function<void(const nlmsghdr *)> &onMessage)
{
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
    if (socket.get() < 0)
        return false;
    // The limit of one second holds for each read, not for the whole exchange.
    const timeval timeout{1, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;

    std::vector<char> bytes = request.bytes();
    reinterpret_cast<nlmsghdr *>(bytes.data())->nlmsg_len = std::uint32_t(bytes.size());
    if (::sendto(socket.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel)
        != ssize_t(bytes.size()))
        return false;

    const bool dump = reinterpret_cast<const nlmsghdr *>(bytes.data())->nlmsg_flags & NLM_F_DUMP;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t received = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (received <= 0)
            return false;
        int left = int(received);
        for (auto *message = reinterpret_cast<const nlmsghdr *>(buffer.data()); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE)
                return true;
            // Error 0 is an acknowledgement. A request that brings no data back needs NLM_F_ACK,
            // or the read times out and success looks like failure.
            if (message->nlmsg_type == NLMSG_ERROR) {
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return false;
                return static_cast<const nlmsgerr *>(NLMSG_DATA(message))->error == 0;
            }
            // Messages are handed over before the outcome is known, so a caller must discard what
            // it gathered when the result is false.
            onMessage(message);
            if (!dump && !(message->nlmsg_flags & NLM_F_MULTI))
                return true;
        }
    }
}

void forEachAttribute(const void *data, std::size_t size,
                      const std::function<void(std::uint16_t, const char *, std::size_t)> &onAttribute)
{
    const char *at = static_cast<const char *>(data);
    while (size >= NLA_HDRLEN) {
        nlattr attribute{};
        std::memcpy(&attribute, at, sizeof attribute);
        // A length of 0 would never advance the walk, and one beyond the rest would read past the
        // data.
        if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > size)
            return;
        onAttribute(attribute.nla_type & NLA_TYPE_MASK, at + NLA_HDRLEN, attribute.nla_len - NLA_HDRLEN);
        const std::size_t step = align(attribute.nla_len);
        // The last attribute may lack its padding: with 9 bytes left and length 9 the step is 12,
        // and subtracting it would wrap the unsigned size.
        if (step >= size)
            return;
        at += step;
        size -= step;
    }
}

void forEachAttribute(const nlmsghdr *message, std::size_t headerSize,
                      const std::function<void(std::uint16_t, const char *, std::size_t)> &onAttribute)
{
    const std::size_t offset = NLMSG_HDRLEN + align(headerSize);
    if (message->nlmsg_len < offset)
        return;
    forEachAttribute(reinterpret_cast<const char *>(message) + offset, message->nlmsg_len - offset, onAttribute);
}

} // namespace tirvo::tunneld::netlink
