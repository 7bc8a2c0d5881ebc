#pragma once

#include "core/services/clock.h"
#include "core/services/device_info_source.h"
#include "core/services/http_client_policy.h"
#include "core/services/latency_probe.h"
#include "core/services/secure_store.h"
#include "core/services/tunnel_controller.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

#include <memory>

namespace tirvo {

class ApiClient;
class AuthService;
class ConnectionController;
class DeviceFlows;
class DeviceService;
class UiHost;
class UserSettings;
class VpnService;

// The long-lived services of the application, created once in a fixed order and released
// when the window closes. The platform pieces are handed in, so that tests can use fakes.
class AppServices
{
public:
    struct Platform
    {
        std::unique_ptr<Clock> clock;
        std::unique_ptr<SecureStore> store;
        std::unique_ptr<DeviceInfoSource> deviceInfo;
        // Made on first use by the tunnel service.
        std::function<std::unique_ptr<TunnelController>(Clock *)> makeTunnelController;
        // The user's choices; the user's own settings when none is given.
        std::unique_ptr<UserSettings> settings;
        // The server picker's round trips; none measures nothing.
        std::unique_ptr<LatencyProbe> latencyProbe;
    };

    // `http`: how the backend is spoken to (a development build trusts one more CA).
    AppServices(Platform platform, QString backendUrl, QString providerBundleIdentifier,
                HttpClientPolicy http = HttpClientPolicy());
    ~AppServices();

    // The real platform: keychain store, host name, the tunnel helper.
    static Platform systemPlatform();
    // The services as this build is set up: the real platform, the backend the build names,
    // and the one more CA a development build trusts (that of the development backend).
    static std::unique_ptr<AppServices> forThisBuild();

    ApiClient *api() const { return m_api.get(); }
    DeviceService *devices() const { return m_devices.get(); }
    AuthService *auth() const { return m_auth.get(); }
    VpnService *vpn() const { return m_vpn.get(); }
    Clock *clock() const { return m_platform.clock.get(); }
    SecureStore *store() const { return m_platform.store.get(); }
    UserSettings *settings() const { return m_platform.settings.get(); }

    // The signed-in session's connection; none while signed out.
    ConnectionController *connection() const { return m_connection.get(); }
    // Makes the connection for a new session, ending any earlier one. `onLogout` is called
    // when the session ends from within (signing out, or no session found any more).
    ConnectionController *beginSession(UiHost *uiHost, DeviceFlows *deviceFlows, QString webSiteUrl,
                                       std::function<void()> onLogout);
    // The session's connection goes (once control returns to the event loop, so that what
    // still shows it can let go first); the tunnel stays as it is.
    void endSession();

    // Closes the HTTP client and the tunnel service's streams; a running tunnel stays up.
    void dispose();

private:
    Platform m_platform;
    std::unique_ptr<TunnelController> m_tunnel;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<DeviceService> m_devices;
    std::unique_ptr<AuthService> m_auth;
    std::unique_ptr<VpnService> m_vpn;
    std::unique_ptr<ConnectionController> m_connection;
    // Ended sessions' connections not yet deleted; they go before the services at the latest.
    QList<QPointer<ConnectionController>> m_retired;
    // The first session of this run may connect by itself, if the user asked for that.
    bool m_firstSession = true;
};

} // namespace tirvo
