#include "tunneld/core/tunnel_plan.h"

#include <QHostAddress>

namespace tirvo::tunneld {

namespace {

QStringList listOf(const QString &value)
{
    QStringList out;
    for (const QString &part : value.split(u',')) {
        const QString item = part.trimmed();
        if (!item.isEmpty())
            out.append(item);
    }
    return out;
}

} // namespace

TunnelPlan TunnelPlan::from(const ConfigPolicy::Checked &checked)
{
    TunnelPlan plan;
    QStringList wg;
    bool inPeer = false;
    bool peerKeepsAlive = false;
    // WireGuard shakes hands only when there is something to send; a keepalive sends at once,
    // so Connected means a real handshake.
    const auto endSection = [&] {
        if (inPeer && !peerKeepsAlive)
            wg.append(QStringLiteral("PersistentKeepalive = %1").arg(kKeepaliveSeconds));
    };
    for (const QString &line : checked.text.split(u'\n')) {
        if (line.isEmpty())
            continue;
        if (line.startsWith(u'[')) {
            endSection();
            inPeer = line == u"[Peer]";
            peerKeepsAlive = false;
            wg.append(line);
            continue;
        }
        const qsizetype eq = line.indexOf(QStringLiteral(" = "));
        const QString key = line.left(eq);
        const QString value = line.mid(eq + 3);
        if (key == u"Address") {
            for (const QString &address : listOf(value)) {
                plan.addresses.append(address.contains(u'/') ? address
                                                             : address + (address.contains(u':') ? u"/128"_qs : u"/32"_qs));
                if (address.contains(u':'))
                    plan.hasIpv6Address = true;
            }
        } else if (key == u"MTU") {
            plan.mtu = value.toInt();
        } else if (key == u"DNS") {
            for (const QString &entry : listOf(value)) {
                if (QHostAddress(entry).isNull())
                    plan.searchDomains.append(entry);
                else
                    plan.dns.append(entry);
            }
        } else if (key == u"PersistentKeepalive") {
            if (value.toInt() > 0) {
                peerKeepsAlive = true;
                wg.append(line);
            }
        } else {
            if (key == u"Endpoint")
                plan.endpoints.append(value);
            if (key == u"AllowedIPs") {
                for (const QString &block : listOf(value)) {
                    // A default route is taken as its two halves, so the machine's own default
                    // route stays as it is and is merely outweighed.
                    if (block == u"0.0.0.0/0")
                        plan.routes << u"0.0.0.0/1"_qs << u"128.0.0.0/1"_qs;
                    else if (block == u"::/0")
                        plan.routes << u"::/1"_qs << u"8000::/1"_qs;
                    else
                        plan.routes.append(block);
                }
            }
            wg.append(line);
        }
    }
    endSection();
    plan.wgConfig = wg.join(u'\n') + u'\n';
    return plan;
}

QHostAddress TunnelPlan::literalHost(const QString &endpoint)
{
    QString host = endpoint.left(endpoint.lastIndexOf(u':'));
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    return QHostAddress(host);
}

QList<QHostAddress> TunnelPlan::literalEndpoints() const
{
    QList<QHostAddress> addresses;
    for (const QString &endpoint : endpoints) {
        if (const QHostAddress address = literalHost(endpoint); !address.isNull())
            addresses.append(address);
    }
    return addresses;
}

} // namespace tirvo::tunneld
