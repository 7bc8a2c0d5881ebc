#pragma once

#include "core/models/vpn_config.h"
#include "core/services/tunnel_controller.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

namespace tirvo {

class Clock;
class SecureStore;

// The client's one gate to the tunnel controller: initialises it once, republishes its
// stages and traffic figures, keeps the current configuration in the secure store, keeps
// the backend and the tunnel server outside the tunnel, and starts and stops the tunnel.
class VpnService : public QObject
{
    Q_OBJECT

public:
    // Gives the process's one controller; called on first use only.
    using ControllerProvider = std::function<TunnelController *()>;
    // All IPv4 addresses of a host; empty when it cannot be looked up.
    using Resolver = std::function<QCoro::Task<QStringList>(QString)>;

    VpnService(SecureStore *store, Clock *clock, ControllerProvider controller, QString backendUrl,
               QString providerBundleIdentifier, QObject *parent = nullptr);

    // Once only; a call that overlaps a running one waits for it (and tries again if it
    // failed). Fails with the controller's error, leaving the service uninitialised.
    QCoro::Task<> initialize(QString vpnName = QStringLiteral("TIRVO VPN"));

    // Saves the configuration, keeps the backend host and the endpoint host outside the
    // tunnel and starts it. Completes once the controller accepted the start; a start the
    // controller reports as failed raises StateError "VPN could not start.".
    QCoro::Task<> connect(VpnConfig config);

    // "wg_conf" then "wg_name". The same configuration this service saved last (and has not
    // cleared since) is not written again: a tap saves what the main screen's fetch saved a
    // moment before, and each write is a round trip to the keyring.
    QCoro::Task<> saveConfig(VpnConfig config);
    QCoro::Task<> clearConfig();

    // Asks the controller to stop; nothing before a successful initialise. `keepBlocking`: the
    // client stops on its own, not the user, and a kill switch that guarded the tunnel keeps
    // blocking.
    QCoro::Task<> disconnect(bool keepBlocking = false);

    // Tries to reach the tunnel controller again now (the user's "try again" while it is
    // lost); fails with its error while it cannot be reached.
    QCoro::Task<> reach();

    // Stops and waits for Disconnected, at most 6 s, then 400 ms more. Never fails; at once
    // when the tunnel is down or nothing was initialised.
    QCoro::Task<> disconnectAndWait();

    TunnelStage currentStage() const { return m_currentStage; }

    // The kill switch for the tunnels started from now on (the user's setting).
    void setKillSwitch(bool on) { m_killSwitch = on; }
    bool killSwitch() const { return m_killSwitch; }
    // Traffic outside the tunnel is held back now (the tunnel dropped unasked).
    bool blocking() const { return m_controller && m_controller->blocking(); }
    // The controller cannot reach the tunnel now: its state is unknown (see controllerLost).
    bool controllerIsLost() const { return m_controller && m_controller->lost(); }

    // trafficSnapshot carries nothing until the controller has been obtained.
    bool hasTrafficStream() const { return m_controller != nullptr; }

    // Stops republishing; the tunnel itself stays as it is.
    void dispose();

    // The backend host's IPv4 addresses as a connect last looked them up, kept in the secure
    // store for later runs: while the kill switch blocks, no name can be looked up, and the
    // backend is reached (and kept outside the tunnel) by these. Empty before any connect.
    QCoro::Task<QStringList> backendAddresses();
    // How hosts are looked up (RouteSplit::resolveIPv4 unless a test says otherwise).
    void setResolver(Resolver resolver) { m_resolver = std::move(resolver); }

    // The hosts kept outside the tunnel, in order and without repeats: the backend origin's
    // host, then the endpoint's host.
    static QStringList hostsToExclude(const QString &backendUrl, const QString &serverAddress);
    // "host:port" → "host"; the whole text without a port.
    static QString endpointHost(const QString &endpoint);

    static constexpr auto kConfigKey = "wg_conf";
    static constexpr auto kNameKey = "wg_name";
    static constexpr auto kBackendAddressesKey = "backend_addresses";

signals:
    // Every stage the controller reports, after currentStage was updated.
    void stageChanged(tirvo::TunnelStage stage);
    void trafficSnapshot(const QVariantMap &snapshot);
    void trafficError(const QString &message);
    // The controller can no longer reach the tunnel; `message` is for the user.
    void controllerLost(const QString &message);
    // The controller reaches the tunnel again; a stage follows.
    void controllerBack();
    // The kill switch began or ceased to hold traffic back; said before the stage with it.
    void blockingChanged(bool blocking);

    void initializeSettled(); // internal: an initialise attempt has ended

private:
    TunnelController *wg();
    void onStage(TunnelStage stage);
    QCoro::Task<> rememberBackendAddresses(QStringList addresses);
    SecureStore *m_store;
    // What the store holds for "wg_conf" and "wg_name" as this service last wrote them.
    std::optional<std::pair<QString, QString>> m_savedConfig;
    quint64 m_saves = 0; // saves and clears begun
    Clock *m_clock;
    ControllerProvider m_provider;
    QString m_backendUrl;
    QString m_providerBundleIdentifier;
    TunnelController *m_controller = nullptr;
    QMetaObject::Connection m_stageSubscription;
    QMetaObject::Connection m_trafficSubscription;
    QMetaObject::Connection m_trafficErrorSubscription;
    QMetaObject::Connection m_lostSubscription;
    QMetaObject::Connection m_backSubscription;
    QMetaObject::Connection m_blockingSubscription;
    bool m_killSwitch = false;
    Resolver m_resolver;
    std::optional<QStringList> m_backendAddresses; // as the store holds them, once read or written
    TunnelStage m_currentStage = TunnelStage::Disconnected;
    bool m_initialized = false;
    bool m_initializing = false;
    bool m_disposed = false;
};

} // namespace tirvo
