#pragma once

#include "tunneld/core/tunnel_platform.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace tirvo::tunneld {

// The kill switch: one nftables table of the helper's own ("inet tirvo"), made, replaced and
// deleted in one transaction each, and no other table ever touched. It stands while a tunnel
// that asked for it is up (where the tunnel's routes carry the traffic anyway) and stays
// when that tunnel drops without being asked, so that what the tunnel would have carried
// never leaves outside it: not after the engine died or the link went, and not after the
// helper itself was killed, since the table lives in the kernel. A stop that somebody asked
// for deletes it.
//
// The table says whose it is: its comment names the helper and the boot it was made in
// (ownerComment). A table of that name without it (another program's, or one saved with the
// machine's rules and restored at a later boot) is never replaced or deleted; the kill
// switch is refused while it is there.
//
// Allowed while it stands: loopback, the tunnel's link, the endpoints, DHCP, IPv6 neighbour
// discovery and the local networks (private IPv4 ranges, link-local, IPv6 ULA). Dropped:
// what leaves elsewhere for an address the tunnel routes (its AllowedIPs; what the client
// keeps outside the tunnel, such as the backend, stays reachable), all other global IPv6
// when `blockIpv6` is set, and name queries outside the tunnel when `blockNames` is.
class KillSwitch : public KillSwitchRules
{
public:
    using Spec = KillSwitchSpec;

    static constexpr char kTable[] = "tirvo";

    // `recordPath`: where the helper notes that it made the table, for this boot; written
    // once the table is there, removed once it is gone.
    explicit KillSwitch(QString recordPath);

    // Makes the helper's table, or replaces it; false with the reason when nftables refused
    // it or a table of that name is another's (left as it is).
    bool apply(const Spec &spec, QString *whyNot) override;
    // Deletes the helper's table if it is there; false only when it stays. Another's table of
    // that name is left.
    bool lift() override;
    // Whether the helper's own table is in the kernel now.
    bool present() const override;
    // Whether the record says the helper made its table this boot.
    bool recordedThisBoot() const override;

    // The rules, as nftables' own text: the one transaction that replaces the helper's table,
    // or (`replacing` false) makes it where no table of that name is, and else fails.
    static QString ruleset(const Spec &spec, bool replacing = true);
    // The comment of the helper's table: the helper's name and this boot's id.
    static QString ownerComment();

private:
    enum class Table { None, Ours, Another };
    Table table() const;

    QString m_recordPath;
};

} // namespace tirvo::tunneld
