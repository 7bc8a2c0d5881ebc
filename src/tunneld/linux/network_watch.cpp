#include "tunneld/linux/network_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tirvo::tunneld {

NetworkWatch::NetworkWatch(QObject *parent) : NetworkChanges(parent)
{
    m_settle.setSingleShot(true);
    m_settle.setTimerType(Qt::PreciseTimer);
    connect(&m_settle, &QTimer::timeout, this, &NetworkWatch::settled);
}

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
    m_settle.stop();
    m_burst.invalidate();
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

void NetworkWatch::announced()
{
    // Each announcement puts the end of the burst off, but never past the longest wait: a
    // stream that never falls quiet for kSettleMs would otherwise never be told.
    if (!m_burst.isValid())
        m_burst.start();
    const qint64 left = kLongestWaitMs - m_burst.elapsed();
    m_settle.start(int(std::clamp<qint64>(left, 0, kSettleMs)));
}

void NetworkWatch::settled()
{
    m_burst.invalidate();
    emit changed();
}

} // namespace tirvo::tunneld
