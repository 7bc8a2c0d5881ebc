#pragma once

#include "tunneld/linux/tunnel_dns.h"
#include "tunneld/linux/tunnel_engine.h"
#include "tunneld/core/tunnel_plan.h"
#include "tunneld/linux/tunnel_record.h"
#include "tunneld/linux/tunnel_routes.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QProcessEnvironment>

namespace tirvo::tunneld {

// Brings a tunnel up without wg-quick, and takes down exactly what it made. Everything it
// changes on the machine goes into a record (written after every step), so a stop, a failed
// start, a dead engine or a restarted helper undoes just that and nothing the record does not
// hold: the DNS entry, the IPv6 leak routes, the host routes that keep the endpoints outside
// the tunnel, and the link (only when this helper made it); routes on the tunnel's own link
// go with the link. `tearDown` is the one place that undoes.
class TunnelSetup : public TunnelLink
{
    Q_OBJECT

public:
    struct Tools
    {
        QString ip = QStringLiteral("ip");
        TunnelEngine::Tools engine;
        TunnelDns::Tools dns;
        QProcessEnvironment environment;
    };

    TunnelSetup(QString interfaceName, QString recordPath, QString workDir, Tools tools, bool blockIpv6Leaks,
                QObject *parent = nullptr);

    // False with a reason when the tunnel could not be brought up; then nothing is left.
    QCoro::Task<bool> bringUp(TunnelPlan plan, QString *whyNot) override;
    // Undoes what the record holds. Safe to call when nothing is up.
    QCoro::Task<> tearDown() override;

    // A record left by an earlier run: its tunnel is taken over when its link (the same one:
    // this boot, its index, its kind) and engine are still there (true), else what it holds is
    // undone (false); so is a link the record saw being made, before its index was known, when
    // it proves to be that link (isLinkBeingMade). A record that cannot be this boot's or
    // whose link is another's is dropped without undoing anything; one that cannot be read is
    // kept aside as ".bad".
    QCoro::Task<bool> recover() override;

    // Something is up, or left over from a stop whose undo failed in part.
    bool isUp() const { return !m_record.interfaceName.isEmpty(); }
    const QString &interfaceName() const override { return m_interface; }
    // What tearDown could not undo yet stays recorded: true while something does.
    bool hasLeftovers() const override { return isUp() && m_record.holdsChanges(); }
    bool linkExists() const override { return m_engine.linkExists(); }
    // The peers as the engine sees them; nothing when it cannot be asked (in time).
    QCoro::Task<std::optional<QList<PeerState>>> readPeers() const override
    {
        return m_engine.readPeers(m_record.userspace);
    }

    // The endpoints' addresses, as recorded at bring-up.
    QList<QHostAddress> endpoints() const override;

    using NetworkView = tunneld::NetworkView;
    // Follows a change of the machine's routes: each endpoint's host route is re-pointed,
    // dropped or added (one only where the tunnel's routes would capture it), the record kept
    // exact, and the endpoints' paths told.
    QCoro::Task<NetworkView> followNetwork() override;
    // A fresh session with every peer, at once: after the path changed, the old one may be
    // dead, and only a new handshake tells that the tunnel carries traffic again.
    QCoro::Task<bool> renewSession() override;

private:
    bool saveRecord();
    // Whether the link named in the record is the one it records (index and kind).
    bool isRecordedLink() const;
    // Whether the link of the record's name is the one its engine was making when the helper
    // ended (the record says one was being made, and does not know its index yet).
    bool isLinkBeingMade() const;
    QCoro::Task<bool> runBatch(QStringList lines, bool force, QString *errors = nullptr);
    // The endpoints' addresses: the literal ones, or as the engine resolved host names.
    QCoro::Task<QList<QHostAddress>> endpointAddresses(QStringList endpoints) const;

    QString m_interface;
    QString m_recordPath;
    QString m_workDir;
    Tools m_tools;
    bool m_blockIpv6Leaks;
    TunnelEngine m_engine;
    TunnelDns m_dns;
    TunnelRecord m_record;
    bool m_tearingDown = false;
};

} // namespace tirvo::tunneld
