#pragma once

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QList>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace tirvo::icmp {

// How the echoes go out.
enum class SocketKind {
    Ping, // an unprivileged ICMP socket (SOCK_DGRAM), allowed to the groups in net.ipv4.ping_group_range
    Raw,  // a raw ICMP socket; needs CAP_NET_RAW (the tunnel helper)
};

// The system refused the socket: ping sockets are not allowed to this user's groups, or a raw
// socket without the right to one.
class NotPermitted : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct Options
{
    int probes = 3;                              // echoes per host, one after the other
    std::chrono::milliseconds timeout{1000};     // for all of a host's echoes, from its first
    int inFlight = 64;                           // hosts measured side by side
};

// The round trip to each IPv4 address, in milliseconds, in the order given: the median of
// the echoes that came back within the time-out, or none when none did (or the address is
// not IPv4). Raises NotPermitted when the socket is refused, std::system_error for other
// failures to open it.
QCoro::Task<QList<std::optional<double>>> measure(QList<QHostAddress> hosts, SocketKind kind, Options options = {});

// Whether this process may open a ping socket.
bool pingSocketsAllowed();

// The median of `values`; none for none.
std::optional<double> median(QList<double> values);

} // namespace tirvo::icmp
