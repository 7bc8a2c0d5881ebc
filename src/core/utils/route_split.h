#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>

namespace tirvo {

// Keeps chosen hosts outside a WireGuard tunnel: the first peer's AllowedIPs line becomes the
// list of CIDR blocks that cover the whole IPv4 space except exactly those hosts' addresses.
class RouteSplit
{
public:
    // Resolves all hosts at once; their IPv4 addresses (host order, then resolver order)
    // are excluded. When no host gives an address, the configuration comes back unchanged.
    static QCoro::Task<QString> patchConfigExcludingHosts(QString config, QStringList hosts);

    // Replaces the first AllowedIPs line inside a [Peer] section. The result has "\n" line
    // ends; a configuration without such a line comes back exactly as it was. Raises
    // ArgumentError ("invalid IPv4: …") or FormatError for an address that is no IPv4 text.
    static QString patchConfigExcludingIPs(const QString &config, const QStringList &addresses);

    // The blocks covering everything but the given addresses, in order; "0.0.0.0/0" when
    // no address remains after trimming and dropping blanks and repeats.
    static QStringList allowedIPsExcludingAll(const QStringList &addresses);

    // All IPv4 addresses of a host in the resolver's order; empty when the lookup fails.
    static QCoro::Task<QStringList> resolveIPv4(QString host);

    using Resolver = std::function<QCoro::Task<QStringList>(QString)>;
    // Each host's addresses by `resolve`, in the hosts' order, all lookups under way at once.
    static QCoro::Task<QList<QStringList>> resolveEach(QStringList hosts, Resolver resolve);
};

} // namespace tirvo
