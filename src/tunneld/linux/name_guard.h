#pragma once

#include <QString>

namespace tirvo::tunneld {

// While a tunnel with name servers of its own is up, name queries (port 53, UDP and TCP, IPv4
// and IPv6) leave only through the tunnel or stay on the machine: a table of the helper's own,
// "inet tirvo_dns", made and deleted in one transaction each. Whatever the resolver does with
// the machine's other name servers (Debian's resolvconf lists them after the tunnel's, and asks
// them when the tunnel's refuses a name; a router's name server sits on the LAN, outside the
// tunnel's routes), nothing reaches them meanwhile. A tunnel's record says it made the table,
// so that whatever undoes the tunnel undoes it too.
namespace name_guard {

inline constexpr char kTable[] = "inet tirvo_dns";

// The one transaction that replaces the table, for a tunnel on `interfaceName` (checked by
// ConfigPolicy: letters, digits, "-", "_", ".").
QString ruleset(const QString &interfaceName);

bool apply(const QString &interfaceName, QString *whyNot);
// Deletes the table if it is there; false only when it stays.
bool lift();
bool present();

} // namespace name_guard

} // namespace tirvo::tunneld
