#include "tunneld/linux/kill_switch.h"

#include "tunneld/linux/nftables.h"
#include "tunneld/linux/tunnel_record.h"

#include <QFile>
#include <QSaveFile>

#include <cstdio>

namespace tirvo::tunneld {

namespace {

// What stays reachable outside the tunnel while the switch blocks: the machine itself, the
// local networks (printers, the router's own page), and what those need to work at all.
constexpr const char *kLocal4[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                   "224.0.0.0/24", "255.255.255.255/32"};
constexpr const char *kLocal6[] = {"fe80::/10", "fc00::/7", "ff02::/16"};

bool isV6(const QString &prefix)
{
    return prefix.contains(u':');
}

QString elements(const QStringList &items)
{
    return u"{ "_qs + items.join(u", "_qs) + u" }"_qs;
}

// "ip daddr { … } accept" and the like; nothing for an empty list. A list that holds
// everything ("0.0.0.0/0", "::/0") needs no address at all.
QString daddrRule(const QString &family, const QStringList &prefixes, const QString &verdict)
{
    const QStringList merged = TunnelPlan::withoutOverlaps(prefixes);
    if (merged.isEmpty())
        return {};
    if (merged.contains(u"0.0.0.0/0"_qs) || merged.contains(u"::/0"_qs))
        return QStringLiteral("meta nfproto %1 %2\n").arg(family == u"ip" ? u"ipv4"_qs : u"ipv6"_qs, verdict);
    return QStringLiteral("%1 daddr %2 %3\n").arg(family, elements(merged), verdict);
}

QString chain(const QString &name, const QString &hook, const KillSwitch::Spec &spec)
{
    QStringList local4;
    QStringList local6;
    for (const char *prefix : kLocal4)
        local4.append(QString::fromLatin1(prefix));
    for (const char *prefix : kLocal6)
        local6.append(QString::fromLatin1(prefix));
    QStringList endpoints4;
    QStringList endpoints6;
    for (const QHostAddress &endpoint : spec.endpoints) {
        if (endpoint.protocol() == QAbstractSocket::IPv6Protocol)
            endpoints6.append(endpoint.toString() + u"/128"_qs);
        else if (endpoint.protocol() == QAbstractSocket::IPv4Protocol)
            endpoints4.append(endpoint.toString() + u"/32"_qs);
    }
    QStringList tunnelled4;
    QStringList tunnelled6;
    for (const QString &prefix : spec.tunnelled)
        (isV6(prefix) ? tunnelled6 : tunnelled4).append(prefix);
    if (spec.blockIpv6)
        tunnelled6 = {u"::/0"_qs};

    QString text = QStringLiteral("chain %1 {\ntype filter hook %2 priority filter; policy accept;\n").arg(name, hook);
    if (hook == u"output")
        text += u"oifname \"lo\" accept\n"_qs;
    text += QStringLiteral("oifname \"%1\" accept\n").arg(spec.interfaceName);
    text += daddrRule(u"ip"_qs, endpoints4, u"accept"_qs);
    text += daddrRule(u"ip6"_qs, endpoints6, u"accept"_qs);
    if (spec.blockNames) {
        text += u"udp dport 53 drop\n"_qs;
        text += u"tcp dport 53 drop\n"_qs;
    }
    text += u"udp sport 68 udp dport 67 accept\n"_qs;
    text += u"udp sport 546 udp dport 547 accept\n"_qs;
    text += u"icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n"_qs;
    text += daddrRule(u"ip"_qs, local4, u"accept"_qs);
    text += daddrRule(u"ip6"_qs, local6, u"accept"_qs);
    text += daddrRule(u"ip"_qs, tunnelled4, u"drop"_qs);
    text += daddrRule(u"ip6"_qs, tunnelled6, u"drop"_qs);
    text += u"}\n"_qs;
    return text;
}

} // namespace

KillSwitch::KillSwitch(QString recordPath) : m_recordPath(std::move(recordPath)) { }

QString KillSwitch::ownerComment()
{
    return QStringLiteral("tirvo-tunneld, boot %1").arg(TunnelRecord::currentBootId());
}

QString KillSwitch::ruleset(const Spec &spec, bool replacing)
{
    const QString table = QStringLiteral("inet %1").arg(QLatin1String(kTable));
    const QString comment = ownerComment();
    // Replacing: made if missing, so that the delete never fails, then made anew, in one
    // transaction, so the kernel never holds the old rules and the new ones at once, nor none
    // at all. Making: "create" fails the whole transaction when a table of that name has come
    // meanwhile, so that nobody else's is ever replaced. The comment is the table's own; a
    // later "table" block leaves it as it is.
    QString text = replacing ? QStringLiteral("add table %1\ndelete table %1\n").arg(table)
                             : QStringLiteral("create table %1 { comment \"%2\"; }\n").arg(table, comment);
    text += QStringLiteral("table %1 {\ncomment \"%2\"\n").arg(table, comment);
    text += chain(u"output"_qs, u"output"_qs, spec);
    text += chain(u"forward"_qs, u"forward"_qs, spec);
    text += u"}\n"_qs;
    return text;
}

KillSwitch::Table KillSwitch::table() const
{
    QString listed;
    if (!nftables::run(QStringLiteral("list table inet %1\n").arg(QLatin1String(kTable)), nullptr, &listed))
        return Table::None;
    // The table's own comment comes one tab in, before its chains ("\tcomment \"…\"").
    QString comment;
    for (const QString &line : listed.split(u'\n')) {
        if (line.startsWith(u"\tcomment \""_qs) && line.endsWith(u'"')) {
            comment = line.sliced(10).chopped(1);
            break;
        }
    }
    if (comment == ownerComment())
        return Table::Ours;
    // Helpers before this one made their table without a comment, and recorded it first.
    if (comment.isEmpty() && recordedThisBoot())
        return Table::Ours;
    return Table::Another;
}

bool KillSwitch::apply(const Spec &spec, QString *whyNot)
{
    const Table before = table();
    if (before == Table::Another) {
        *whyNot = QStringLiteral("the kill switch could not be set: a firewall table \"inet %1\" that is not this "
                                 "helper's is in its place")
                          .arg(QLatin1String(kTable));
        return false;
    }
    QString error;
    if (!nftables::run(ruleset(spec, before == Table::Ours), &error)) {
        // Nothing was changed: the helper's table, if there was one, stands as it was.
        *whyNot = QStringLiteral("the kill switch could not be set: %1").arg(error);
        return false;
    }
    // Recorded once it is there and the helper's: the record never names a table the helper
    // did not make.
    QSaveFile record(m_recordPath);
    if (!record.open(QIODevice::WriteOnly) || !record.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || record.write(TunnelRecord::currentBootId().toLatin1() + '\n') < 0 || !record.commit()) {
        // A table made just now is taken away again rather than left unrecorded.
        if (before == Table::None)
            nftables::deleteTable(u"inet "_qs + QLatin1String(kTable));
        *whyNot = QStringLiteral("the helper cannot write its record of the kill switch");
        return false;
    }
    return true;
}

bool KillSwitch::lift()
{
    switch (table()) {
    case Table::Another:
        std::fprintf(stderr, "tirvo-tunneld: a firewall table \"inet %s\" that is not this helper's is left as it is\n",
                     kTable);
        [[fallthrough]];
    case Table::None:
        QFile::remove(m_recordPath);
        return true;
    case Table::Ours:
        break;
    }
    const bool gone = nftables::deleteTable(u"inet "_qs + QLatin1String(kTable));
    if (gone)
        QFile::remove(m_recordPath);
    else
        std::fprintf(stderr, "tirvo-tunneld: the kill switch could not be lifted\n");
    return gone;
}

bool KillSwitch::present() const
{
    return table() == Table::Ours;
}

bool KillSwitch::recordedThisBoot() const
{
    QFile record(m_recordPath);
    if (!record.open(QIODevice::ReadOnly))
        return false;
    const QString boot = QString::fromLatin1(record.read(64)).trimmed();
    return !boot.isEmpty() && boot == TunnelRecord::currentBootId();
}

} // namespace tirvo::tunneld
