/*
 * Builds the long-lived services on top of a set of platform pieces, wires them together with
 * plain pointers, and takes them down so that users go before what they use. Sessions come and go
 * above them: beginSession puts a controller on the services, and endSession retires it and leaves
 * its deletion to the event loop. The services, the tunnel controller and the settings stay from
 * one session to the next. The destructor deletes any retired controller still waiting before it
 * releases the services that controller points to.
 */
#include "app/session/app_services.h"

#include "app/session/connection_controller.h"
#include "app/user_settings.h"
#include "core/build_settings.h"
#include "core/services/api_client.h"
#include "core/services/auth_service.h"
#include "core/services/device_service.h"
#include "core/services/system_clock.h"
#include "core/services/vpn_service.h"
#include "platform/host_name_source.h"
#include "platform/keychain_secure_store.h"
#include "platform/parted_secure_store.h"

#include <QCoreApplication>

#include "platform/helper_tunnel_controller.h"
#include "platform/icmp_latency_probe.h"

#ifdef Q_OS_WIN
#include "platform/run_key_autostart.h"
#else
#include "platform/xdg_autostart.h"
#endif

namespace tirvo {

AppServices::AppServices(Platform platform, QString backendUrl, QString providerBundleIdentifier,
                         HttpClientPolicy http)
    : m_platform(std::move(platform))
{
    m_api = std::make_unique<ApiClient>(backendUrl, std::move(http));
    m_devices = std::make_unique<DeviceService>(m_platform.store.get(), m_platform.deviceInfo.get());
    m_auth = std::make_unique<AuthService>(m_api.get(), m_platform.store.get(), m_platform.clock.get());
    m_vpn = std::make_unique<VpnService>(
            m_platform.store.get(), m_platform.clock.get(),
            [this] {
                // Runs whenever the service asks for its controller, but creates one only the
                // first time; m_tunnel owns it and the service gets a plain pointer. The lambda
                // holds this, so the service must not outlive this object.
                if (!m_tunnel)
                    m_tunnel = m_platform.makeTunnelController(m_platform.clock.get());
                return m_tunnel.get();
            },
            backendUrl, std::move(providerBundleIdentifier));
    if (!m_platform.settings)
        m_platform.settings = std::make_unique<UserSettings>();
    // Every start takes the kill switch as the user last set it.
    UserSettings *settings = m_platform.settings.get();
    VpnService *vpn = m_vpn.get();
    vpn->setKillSwitch(settings->killSwitch());
    // With vpn as the context object the connection ends when the service is destroyed, which
    // matters because the settings live on in m_platform after it.
    QObject::connect(settings, &UserSettings::killSwitchChanged, vpn,
                     [settings, vpn] { vpn->setKillSwitch(settings->killSwitch()); });
}

AppServices::~AppServices()
{
    dispose();
    // The sessions go first, at once: the services they use go next, then the platform pieces.
    m_connection.reset();
    // An entry is null if the event loop has already deleted its controller, and deleting null
    // does nothing. Deleting one that still has a deleteLater pending also cancels that request.
    for (const QPointer<ConnectionController> &retired : std::as_const(m_retired))
        delete retired.data();
    m_vpn.reset();
    m_auth.reset();
    m_devices.reset();
    m_api.reset();
    m_tunnel.reset();
}

ConnectionController *AppServices::beginSession(UiHost *uiHost, DeviceFlows *deviceFlows, QString webSiteUrl,
                                                std::function<void()> onLogout)
{
    endSession();
    ConnectionController::Services services{m_auth.get(),      m_api.get(), m_vpn.get(), m_platform.clock.get(),
                                            uiHost,            std::move(webSiteUrl), std::move(onLogout),
                                            deviceFlows,       m_platform.settings.get()};
    services.latencyProbe = m_platform.latencyProbe.get();
    // The exchange comes first, so the first session uses up the flag even when the setting is
    // off: signing out and in again in the same run never connects by itself.
    services.connectWhenReady = std::exchange(m_firstSession, false) && m_platform.settings->connectWhenStarted();
    // Ownership stays here, and the controller is returned before its start() has run.
    m_connection.reset(new ConnectionController(std::move(services)));
    return m_connection.get();
}

void AppServices::endSession()
{
    if (!m_connection)
        return;
    // Retiring cuts the controller off from the tunnel service's signals and puts it in SignedOut,
    // a state it cannot leave, so it is inert while it waits for deletion.
    m_connection->retire();
    // Released, not reset: the call may come from the controller's own onLogout, and deleting it
    // at once would destroy an object whose code is still running.
    ConnectionController *ended = m_connection.release();
    ended->deleteLater();
    // Drops entries whose controllers are already deleted, so the list does not grow with every
    // sign-in.
    m_retired.removeAll(nullptr);
    m_retired.append(ended);
}

void AppServices::dispose()
{
    if (m_api)
        m_api->dispose();
    if (m_vpn)
        m_vpn->dispose();
}

std::unique_ptr<AppServices> AppServices::forThisBuild()
{
    const QString caFile = QString::fromUtf8(settings::kExtraCaFile);
    return std::make_unique<AppServices>(systemPlatform(), QString::fromUtf8(settings::kBackendUrl),
                                         QString::fromUtf8(settings::kProviderBundleIdentifier),
                                         caFile.isEmpty() ? HttpClientPolicy() : HttpClientPolicy::withCaFile(caFile));
}

AppServices::Platform AppServices::systemPlatform()
{
    Platform p;
    p.clock = std::make_unique<SystemClock>();
#ifdef Q_OS_WIN
    // The Credential Store takes 2,560 bytes a credential; longer values go in parts.
    p.store = std::make_unique<PartedSecureStore>(std::make_unique<KeychainSecureStore>(),
                                                  PartedSecureStore::kCredentialStoreBytes);
#else
    p.store = std::make_unique<KeychainSecureStore>();
#endif
    p.deviceInfo = std::make_unique<HostNameSource>();
    const QString helperSocket = QString::fromLatin1(settings::kTunnelHelperSocket);
    // The socket name is captured by value because this function has returned by the time the
    // controller is made.
    p.makeTunnelController = [helperSocket](Clock *clock) -> std::unique_ptr<TunnelController> {
        return std::make_unique<HelperTunnelController>(helperSocket, clock);
    };
    p.latencyProbe = std::make_unique<IcmpLatencyProbe>(helperSocket);
    // The session starts the client hidden in the tray.
    const QStringList hidden{QStringLiteral("--hidden")};
#ifdef Q_OS_WIN
    p.settings = std::make_unique<UserSettings>(
            nullptr, std::make_unique<RunKeyAutostart>(QCoreApplication::applicationFilePath(), hidden));
#else
    p.settings = std::make_unique<UserSettings>(
            nullptr, std::make_unique<XdgAutostart>(QCoreApplication::applicationFilePath(), hidden));
#endif
    return p;
}

} // namespace tirvo
