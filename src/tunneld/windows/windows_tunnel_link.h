#pragma once

#include "tunneld/core/tunnel_platform.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace tirvo::tunneld::win {

class WireGuardEngine;
class WfpGuards;

// The tunnel on Windows: wireguard-nt's adapter "TIRVO VPN", its addresses, MTU, routes and
// name servers, the endpoints' own routes on the uplink, and the guards (IPv6 and name
// queries outside the tunnel) as filters. What outlives the adapter (the endpoints' routes on
// another interface, the filters) goes into a record before it is made, so that a stop, a
// failed start or a restarted service undoes exactly that; what is on the adapter goes with
// it. `tearDown` is the one place that undoes.
class WindowsTunnelLink : public TunnelLink
{
    Q_OBJECT

public:
    static constexpr auto kAdapterName = "TIRVO VPN";

    WindowsTunnelLink(QString interfaceName, QString recordPath, WireGuardEngine &engine,
        WfpGuards &guards, bool blockIpv6Leaks, QObject *parent = nullptr);

    const QString &interfaceName() const override { return m_interface; }
    QCoro::Task<bool> bringUp(TunnelPlan plan, QString *whyNot) override;
    QCoro::Task<> tearDown() override;
    QCoro::Task<bool> recover() override;
    bool hasLeftovers() const override;
    bool linkExists() const override;
    QCoro::Task<std::optional<QList<PeerState>>> readPeers() const override;
    QList<QHostAddress> endpoints() const override;
    QCoro::Task<NetworkView> followNetwork() override;
    QCoro::Task<bool> renewSession() override;

private:
    // One route that keeps an endpoint outside the tunnel: on the uplink's interface.
    struct EndpointRoute
    {
        quint64 luid = 0;
        QString prefix; // "192.0.2.1/32"
        QString via; // the gateway; empty on the link
        friend bool operator==(const EndpointRoute &, const EndpointRoute &) = default;
    };
    // The way the machine would send to one endpoint now: the path, and the uplink's LUID.
    struct Way
    {
        std::optional<NetworkPath> path;
        quint64 uplink = 0;
    };
    static QList<Way> waysTo(const QList<QHostAddress> &addresses);
    // The routes that keep `addresses` (reached by `ways`, one an address) outside a tunnel
    // carrying `tunnelled`.
    static QList<EndpointRoute> wantedEndpointRoutes(const QList<QHostAddress> &addresses,
        const QList<Way> &ways, const QStringList &tunnelled, quint64 tunnelLuid);
    bool saveRecord();
    bool loadRecord();
    void forgetRecord();
    bool holdsChanges() const { return m_adapterOpen || !m_endpointRoutes.isEmpty() || m_guards; }

    QString m_interface;
    QString m_recordPath;
    WireGuardEngine &m_engine;
    WfpGuards &m_guardFilters;
    bool m_blockIpv6Leaks;

    // What the record holds.
    bool m_recorded = false;
    QString m_boot;
    bool m_adapterOpen = false;
    quint64 m_luid = 0;
    QList<QHostAddress> m_endpoints;
    QList<EndpointRoute> m_endpointRoutes;
    bool m_guards = false;
    QStringList m_tunnelled;
    QByteArray m_packed; // the engine's configuration, set again for a fresh session
};

} // namespace tirvo::tunneld::win
