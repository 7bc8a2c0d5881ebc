/*
 * Turns a probe request into IPv4 addresses or a reason for refusal, and spaces out each user's
 * probes. hostsOf judges the request alone, while admit keeps one timer per uid. Calling hostsOf
 * first keeps a malformed request from using up the user's turn.
 */
#include "tunneld/core/probe_policy.h"

#include "protocol/helper_protocol.h"

namespace tirvo::tunneld {

namespace {

// Addresses no server's endpoint has: this machine, this network, link-local, multicast,
// the broadcast and the reserved block.
bool couldBeServer(const QHostAddress &address)
{
    const quint32 a = address.toIPv4Address();
    const quint32 first = a >> 24;
    if (first == 0 || first == 127 || first >= 224)
        return false;
    return (a & 0xFFFF0000u) != 0xA9FE0000u; // 169.254/16
}

} // namespace

std::variant<QList<QHostAddress>, std::string> ProbePolicy::hostsOf(const Json &request)
{
    const auto hosts = request.find(protocol::kHosts);
    if (hosts == request.end() || !hosts->is_array() || hosts->empty())
        return std::string("probe needs a list of hosts");
    if (hosts->size() > std::size_t(protocol::kProbeHostLimit))
        return "probe takes at most " + std::to_string(protocol::kProbeHostLimit) + " hosts";
    QList<QHostAddress> addresses;
    addresses.reserve(qsizetype(hosts->size()));
    for (const Json &host : *hosts) {
        QHostAddress address;
        // The type is tested first because get would throw on a non-string. One bad host refuses
        // the whole list.
        if (!host.is_string() || !address.setAddress(QString::fromStdString(host.get<std::string>()))
            || address.protocol() != QAbstractSocket::IPv4Protocol || !couldBeServer(address))
            return std::string("probe takes the IPv4 addresses of VPN servers only");
        addresses.append(address);
    }
    return addresses;
}

bool ProbePolicy::admit(unsigned uid)
{
    QElapsedTimer &last = m_last[uid];
    // A new uid has an invalid timer and passes; a refusal does not restart the wait.
    if (last.isValid() && last.elapsed() < protocol::kProbeIntervalMs)
        return false;
    last.start();
    return true;
}

} // namespace tirvo::tunneld
