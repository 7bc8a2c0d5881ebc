#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tirvo::tunneld {

// What a tunnel changed on the machine, written to a root-only file after every step so that
// a stop, a failed start, a dead engine or a restarted helper undoes exactly that.
struct TunnelRecord
{
    enum class Dns { None, Resolvconf, Resolved };

    QString interfaceName;      // the link, which this helper made
    bool userspace = false;     // wireguard-go rather than the kernel's WireGuard
    qint64 enginePid = 0;       // wireguard-go's process
    QStringList endpointRoutes; // "192.0.2.1/32 via 10.0.0.1 dev eth0"
    QStringList leakRoutes;     // "::/1", "8000::/1" (unreachable)
    Dns dns = Dns::None;        // name servers registered for the link, and with whom

    QByteArray toJson() const;
    // Nothing when the text is not a record.
    static std::optional<TunnelRecord> fromJson(const QByteArray &json);

    bool save(const QString &path) const;
    static std::optional<TunnelRecord> load(const QString &path);
};

} // namespace tirvo::tunneld
