/*
 * Answers questions about a tunnel plan from its peers and routes without changing it. Both config
 * texts come from the one writer in ConfigPolicy, told apart by a flag. Endpoints stay strings
 * until the literal lookup keeps those that are already IP addresses, and routes are brought to
 * one spelling so that equal networks compare equal.
 */
#include "tunneld/core/tunnel_plan.h"

#include "tunneld/core/config_policy.h"

#include <algorithm>

#include <QHostAddress>

namespace tirvo::tunneld {

int TunnelPlan::mtu() const
{
    return mtuGiven.isEmpty() ? kDefaultMtu : mtuGiven.toInt();
}

QStringList TunnelPlan::endpoints() const
{
    QStringList all;
    for (const Peer &peer : peers) {
        if (!peer.endpoint.isEmpty())
            all.append(peer.endpoint);
    }
    return all;
}

QString TunnelPlan::firstPeerPublicKey() const
{
    return peers.isEmpty() ? QString() : peers.first().publicKey;
}

// One peer with a positive interval is enough; empty or non-numeric text converts to 0 and counts
// as none.
bool TunnelPlan::hasPersistentKeepalive() const
{
    return std::any_of(peers.begin(), peers.end(), [](const Peer &peer) { return peer.keepalive.toInt() > 0; });
}

QString TunnelPlan::wgConfig() const
{
    return ConfigPolicy::write(*this, true);
}

QString TunnelPlan::text() const
{
    return ConfigPolicy::write(*this, false);
}

QHostAddress TunnelPlan::literalHost(const QString &endpoint)
{
    // The last colon splits off the port, since IPv6 has colons of its own: "[fd00::1]:51820"
    // gives "[fd00::1]", then "fd00::1". A host name yields a null address.
    QString host = endpoint.left(endpoint.lastIndexOf(u':'));
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    return QHostAddress(host);
}

QList<QHostAddress> TunnelPlan::literalEndpoints() const
{
    QList<QHostAddress> literal;
    for (const QString &endpoint : endpoints()) {
        if (const QHostAddress address = literalHost(endpoint); !address.isNull())
            literal.append(address);
    }
    return literal;
}

QStringList TunnelPlan::tunnelledPrefixes() const
{
    QStringList prefixes;
    for (const QString &route : routes) {
        const QString canonical = canonicalPrefix(route);
        // A route that doesn't parse is kept as written rather than lost.
        const QString &prefix = canonical.isEmpty() ? route : canonical;
        if (!prefixes.contains(prefix))
            prefixes.append(prefix);
    }
    return prefixes;
}

QString TunnelPlan::canonicalPrefix(const QString &prefix)
{
    const auto [address, length] = QHostAddress::parseSubnet(prefix);
    if (address.isNull() || length < 0)
        return {};
    return address.toString() + u'/' + QString::number(length);
}

QStringList TunnelPlan::withoutOverlaps(const QStringList &prefixes)
{
    // parseSubnet gives the network's own address: "10.1.2.3/8" is "10.0.0.0/8".
    QList<QPair<QHostAddress, int>> parsed;
    for (const QString &prefix : prefixes) {
        const auto subnet = QHostAddress::parseSubnet(prefix);
        if (!subnet.first.isNull() && subnet.second >= 0)
            parsed.append(subnet);
    }
    QStringList kept;
    for (qsizetype i = 0; i < parsed.size(); ++i) {
        const auto &[address, length] = parsed[i];
        bool heldByAnother = false;
        for (qsizetype j = 0; j < parsed.size() && !heldByAnother; ++j) {
            const auto &[other, otherLength] = parsed[j];
            // A shorter prefix that holds this one; of two equal ones the first stays.
            heldByAnother = i != j && other.protocol() == address.protocol() && address.isInSubnet(other, otherLength)
                    && (otherLength < length || (otherLength == length && j < i));
        }
        if (!heldByAnother)
            kept.append(address.toString() + u'/' + QString::number(length));
    }
    return kept;
}

} // namespace tirvo::tunneld
