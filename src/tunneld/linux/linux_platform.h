#pragma once

#include "tunneld/core/tunnel_platform.h"
#include "tunneld/linux/kill_switch.h"
#include "tunneld/linux/network_watch.h"

namespace tirvo::tunneld {

// The helper's machine on Linux: WireGuard (the kernel's, else wireguard-go) set up with ip
// and wg, routes and addresses over netlink, name servers through resolvconf or
// systemd-resolved, the kill switch as an nftables table, the network's changes from
// rtnetlink.
class LinuxPlatform : public TunnelPlatform
{
public:
    struct Options
    {
        QString configDir;          // where WireGuard settings pass through (root only)
        QString toolDir;            // absolute; searched before the system folders for ip, wg, resolvconf…
        bool blockIpv6Leaks = true; // refuse global IPv6 outside a tunnel that has none
        QString killSwitchRecord;   // where the kill switch notes that it made its table
    };

    explicit LinuxPlatform(Options options);

    bool prepare(QString *error) const override;
    bool makePrivateFolder(const QString &path) const override;
    std::unique_ptr<TunnelLink> makeLink(const QString &interfaceName, const QString &recordPath) override;
    KillSwitchRules &killSwitch() override { return m_killSwitch; }
    NetworkChanges &networkChanges() override { return m_network; }
    qint64 bootClockMs() const override;
    QCoro::Task<QList<std::optional<double>>> roundTrips(QList<QHostAddress> hosts) override;

private:
    Options m_options;
    KillSwitch m_killSwitch;
    NetworkWatch m_network;
};

} // namespace tirvo::tunneld
