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

    QString interfaceName;      // the name the tunnel's link has, or is about to get
    // The boot the record was written in: a link, route or name server entry of another boot
    // is not this record's, whatever its name. Empty in records of older helpers.
    QString bootId;
    int ifindex = 0;            // the link this helper made; 0 until it exists (or since it went)
    // Set before the engine starts, until the link's index is recorded: a link of that name
    // may be this record's although its index is not known (the helper was killed in
    // between). It is when the engine that made it is still the one recorded (wireguard-go:
    // its pid, recorded as soon as it runs), or still as the kernel made it (down).
    bool makingLink = false;
    bool userspace = false;     // wireguard-go rather than the kernel's WireGuard
    qint64 enginePid = 0;       // wireguard-go's process
    qint64 engineStart = 0;     // and when it started (clock ticks after boot); 0 when unknown
    // The peers' endpoint addresses ("192.0.2.1", "2001:db8::1"): followed as the machine's
    // routes change. Empty in records of older helpers.
    QStringList endpoints;
    QStringList endpointRoutes; // "192.0.2.1/32 via 10.0.0.1 dev eth0"
    // "unreachable ::/1 metric 1", "2000::/3 dev wg0 metric 1"; older helpers wrote the bare
    // prefix of an unreachable route ("::/1").
    QStringList leakRoutes;
    Dns dns = Dns::None;        // name servers registered for the link, and with whom
    bool nameGuard = false;     // the table that keeps name queries in the tunnel (name_guard)

    // The link kind this record's engine makes: "wireguard" (the kernel's) or "tun".
    QString linkKind() const { return userspace ? QStringLiteral("tun") : QStringLiteral("wireguard"); }
    // Whether anything is left on the machine that this record has to undo.
    bool holdsChanges() const
    {
        return ifindex > 0 || !endpointRoutes.isEmpty() || !leakRoutes.isEmpty() || dns != Dns::None || nameGuard;
    }

    // This boot's id (/proc/sys/kernel/random/boot_id); empty when it cannot be read.
    static QString currentBootId();

    QByteArray toJson() const;
    // Nothing when the text is not a record.
    static std::optional<TunnelRecord> fromJson(const QByteArray &json);

    bool save(const QString &path) const;
    enum class Loaded { Missing, Unreadable, Read };
    static std::optional<TunnelRecord> load(const QString &path, Loaded *how = nullptr);
};

} // namespace tirvo::tunneld
