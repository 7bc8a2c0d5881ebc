#include "tunneld/linux/network_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tirvo::tunneld {

NetworkWatch::NetworkWatch(QObject *parent) : NetworkChanges(kSettleMs, kLongestWaitMs, parent) { }

NetworkWatch::~NetworkWatch()
{
    stop();
}

bool NetworkWatch::start()
{
    if (m_notifier)
        return true;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    m_socket = fd;
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &NetworkWatch::drain);
    return true;
}

void NetworkWatch::stop()
{
    forgetBurst();
    m_notifier.reset();
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
}

void NetworkWatch::drain()
{
    // What changed is asked afresh of the kernel when the burst has settled: the
    // announcements themselves only say that something did.
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (got > 0)
            continue;
        if (got < 0 && errno == EINTR)
            continue;
        // ENOBUFS: the kernel dropped announcements; all that is known is that something changed.
        break;
    }
    announced();
}

} // namespace tirvo::tunneld
