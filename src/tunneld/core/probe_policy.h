#pragma once

#include <nlohmann/json.hpp>

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>

#include <string>
#include <variant>

namespace tirvo::tunneld {

// What the helper measures on a client's behalf (the "probe" request), and how often. The
// helper holds no account and cannot see a client's server list: it takes only what a VPN
// server's endpoint could be (IPv4 addresses, no names to look up as root), a bounded number
// of them, and one request a user every ten seconds, so that no user can make it flood.
class ProbePolicy
{
public:
    using Json = nlohmann::json;

    // The addresses of a probe request, in order; or, as text, why it is refused.
    static std::variant<QList<QHostAddress>, std::string> hostsOf(const Json &request);

    // Whether `uid` may have a probe now; one admitted counts from now.
    bool admit(unsigned uid);

private:
    QHash<unsigned, QElapsedTimer> m_last;
};

} // namespace tirvo::tunneld
