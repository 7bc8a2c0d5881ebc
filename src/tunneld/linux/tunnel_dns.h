#pragma once

#include "tunneld/linux/tunnel_record.h"

#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QStringList>

namespace tirvo::tunneld {

// The tunnel's name servers: through systemd-resolved when it is the machine's resolver (set
// on the tunnel link, which becomes the default route for names), else through resolvconf.
// Either way, undone at stop.
class TunnelDns
{
public:
    struct Tools // programs by their full paths
    {
        QString resolvconf = QStringLiteral("resolvconf");
        QString resolvectl = QStringLiteral("resolvectl");
        QString resolvConfPath = QStringLiteral("/etc/resolv.conf");
        // Debian's resolvconf orders its records by this file's patterns; openresolv has none.
        QString interfaceOrderPath = QStringLiteral("/etc/resolvconf/interface-order");
        QString linkFolder = QStringLiteral("/sys/class/net"); // one entry per link
        QProcessEnvironment environment;
    };

    explicit TunnelDns(Tools tools) : m_tools(std::move(tools)) { }

    // Who answers the machine's name lookups: systemd-resolved when /etc/resolv.conf is its
    // file (a link into /run/systemd/resolve, or naming only its stub listener) and resolvectl
    // is at hand; resolvconf otherwise.
    TunnelRecord::Dns activeBackend() const;

    // Registers the servers and search domains for `link` with `backend`.
    QCoro::Task<bool> apply(TunnelRecord::Dns backend, QString link, QStringList servers, QStringList searchDomains);
    // Takes back what apply registered (harmless when nothing was); false when the tool
    // failed or did not answer, so that it is tried again. systemd-resolved keeps a link's
    // servers only as long as the link and resolved itself exist: with either gone there is
    // nothing left to take back.
    QCoro::Task<bool> undo(TunnelRecord::Dns backend, QString link);

    // The text resolvconf gets for a link.
    static QByteArray resolvconfText(const QStringList &servers, const QStringList &searchDomains);

    // The record name `link`'s servers are registered under with resolvconf. Debian's
    // resolvconf ignores openresolv's metric and exclusive flags and sorts records by its
    // interface-order file, where a bare "wg0" falls under the final "*", after the uplink's
    // "eth0.inet" or "wlp2s0.dhclient": the tunnel's servers would come last and every lookup
    // would go to the local network's server outside the tunnel. Under "tun.wg0" they come
    // before every physical link's, as that file orders VPNs.
    QString resolvconfName(const QString &link) const;

private:
    Tools m_tools;
};

} // namespace tirvo::tunneld
