/*
 * Writes one nftables script that drops port 53 traffic leaving by any link but loopback and the
 * tunnel's, and loads, deletes or looks up that table by its one name.
 */
#include "tunneld/linux/name_guard.h"

#include "tunneld/linux/nftables.h"

namespace tirvo::tunneld::name_guard {

QString ruleset(const QString &interfaceName)
{
    const QString table = QString::fromLatin1(kTable);
    // Adding a table that exists changes nothing, so the delete also succeeds on a first run. The
    // accept must precede the drops, since the first verdict ends the chain.
    return QStringLiteral("add table %1\ndelete table %1\ntable %1 {\n"
                          "chain output {\ntype filter hook output priority filter; policy accept;\n"
                          "oifname { \"lo\", \"%2\" } accept\n"
                          "udp dport 53 drop\n"
                          "tcp dport 53 drop\n"
                          "}\n}\n")
            .arg(table, interfaceName);
}

bool apply(const QString &interfaceName, QString *whyNot)
{
    QString error;
    if (nftables::run(ruleset(interfaceName), &error))
        return true;
    *whyNot = QStringLiteral("name queries outside the tunnel could not be stopped: %1").arg(error);
    return false;
}

bool lift()
{
    return nftables::deleteTable(QString::fromLatin1(kTable));
}

bool present()
{
    return nftables::hasTable(QString::fromLatin1(kTable));
}

} // namespace tirvo::tunneld::name_guard
