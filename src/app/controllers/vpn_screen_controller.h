#pragma once

#include "app/controllers/app_root_controller.h"
#include "core/models/server_info.h"
#include "core/models/vpn_config.h"
#include "core/services/clock.h"
#include "core/services/tunnel_controller.h"
#include "core/utils/date_time.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tirvo {

class ApiClient;
class AuthService;
class DeviceFlows;
class DeviceSessionMonitor;
class UiHost;
class VpnService;
enum class DeviceSessionEndReason;

// The main screen's controller: loads the servers and picks one, fetches and stores the
// tunnel configuration, starts and stops the tunnel, mirrors every tunnel stage, switches
// servers, keeps the connection clock, the traffic rates, the pulse and the device event
// monitor in step with the stage, and signs out. Made when the signed-in screen appears
// and gone with it; the tunnel outlives it.
class VpnScreenController : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT

    // Set by the view; the controller starts once the view is complete.
    Q_PROPERTY(tirvo::AppRootController *root READ root WRITE setRoot NOTIFY rootChanged)
    // Whether anybody can see the window; clocks and the pulse rest while nobody can.
    Q_PROPERTY(bool windowVisible READ windowVisible WRITE setWindowVisible NOTIFY windowVisibleChanged)

    Q_PROPERTY(tirvo::TunnelStage stage READ stage NOTIFY stageChanged)
    // "Холболтын хугацаа", "Холбогдож байна…" or "Холбогдоогүй".
    Q_PROPERTY(QString stageLabel READ stageLabel NOTIFY stageChanged)
    Q_PROPERTY(bool connected READ isConnected NOTIFY stageChanged)
    // Connected, connecting or authenticating: bright button, rings shown.
    Q_PROPERTY(bool active READ isActive NOTIFY stageChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool hasConfig READ hasConfig NOTIFY configChanged)
    // Busy without a configuration: the screen is one centred progress ring.
    Q_PROPERTY(bool loadingOnly READ loadingOnly NOTIFY busyChanged)
    // A tap on the power button reaches toggleConnection.
    Q_PROPERTY(bool powerEnabled READ powerEnabled NOTIFY busyChanged)
    // The power button shows a progress ring instead of the power symbol.
    Q_PROPERTY(bool powerShowsProgress READ powerShowsProgress NOTIFY busyChanged)
    // The message line; empty when there is none.
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY elapsedChanged)
    // "12.34 Mbps" while connected, "—" otherwise.
    Q_PROPERTY(QString downloadText READ downloadText NOTIFY trafficChanged)
    Q_PROPERTY(QString uploadText READ uploadText NOTIFY trafficChanged)
    // The server card opens the picker only when servers are listed.
    Q_PROPERTY(bool hasServers READ hasServers NOTIFY serversChanged)
    Q_PROPERTY(QString serverName READ serverName NOTIFY serversChanged)
    Q_PROPERTY(QString serverFlag READ serverFlag NOTIFY serversChanged)
    // The name the flag is derived from ("mongolia-1" when none is selected).
    Q_PROPERTY(QString serverCountryName READ serverCountryName NOTIFY serversChanged)
    // The tunnel address, else the endpoint, else "—".
    Q_PROPERTY(QString addressLine READ addressLine NOTIFY configChanged)
    // The pulse clock runs (false: stopped and back at 0.0).
    Q_PROPERTY(bool pulseRunning READ pulseRunning NOTIFY pulseChanged)
    // The pulse holds its value while nobody can see the window.
    Q_PROPERTY(bool pulsePaused READ pulsePaused NOTIFY pulseChanged)

public:
    struct Services
    {
        AuthService *auth = nullptr;
        ApiClient *api = nullptr;
        VpnService *vpn = nullptr;
        Clock *clock = nullptr;
        UiHost *uiHost = nullptr;
        QString webSiteUrl;
        std::function<void()> onLogout;
        DeviceFlows *deviceFlows = nullptr; // may be none
    };

    // For the view: the services come from `root`.
    explicit VpnScreenController(QObject *parent = nullptr);
    // Without a window; call start() once.
    explicit VpnScreenController(Services services, QObject *parent = nullptr);
    ~VpnScreenController() override;

    AppRootController *root() const { return m_root; }
    void setRoot(AppRootController *root);
    bool windowVisible() const { return m_windowVisible; }
    void setWindowVisible(bool visible);

    void classBegin() override { }
    void componentComplete() override;

    // The screen's start-up: monitor and pulse, init, then the stage subscription.
    void start();

    TunnelStage stage() const { return m_stage; }
    QString stageLabel() const;
    bool isConnected() const { return m_stage == TunnelStage::Connected; }
    bool isActive() const { return isActiveStage(m_stage); }
    bool busy() const { return m_busy; }
    bool hasConfig() const { return m_config.has_value(); }
    bool loadingOnly() const { return screenState(m_stage, m_busy, hasConfig()).loadingOnly; }
    bool powerEnabled() const { return screenState(m_stage, m_busy, hasConfig()).powerEnabled; }
    bool powerShowsProgress() const { return screenState(m_stage, m_busy, hasConfig()).powerShowsProgress; }
    QString error() const { return m_error.value_or(QString()); }
    QString elapsedText() const { return formatDuration(m_elapsedMicros); }
    QString downloadText() const;
    QString uploadText() const;
    bool hasServers() const { return !m_servers.isEmpty(); }
    QString serverName() const;
    QString serverFlag() const;
    QString serverCountryName() const;
    QString addressLine() const;
    bool pulseRunning() const { return m_pulseRunning; }
    bool pulsePaused() const { return m_pulseRunning && !m_windowVisible; }

    const std::optional<VpnConfig> &config() const { return m_config; }
    const QList<ServerInfo> &servers() const { return m_servers; }
    std::optional<qint64> selectedServerId() const { return m_selectedServerId; }
    std::optional<ServerInfo> selectedServer() const;
    double downloadRate() const { return m_downloadRate; }
    double uploadRate() const { return m_uploadRate; }
    qint64 elapsedMicros() const { return m_elapsedMicros; }
    bool durationClockRunning() const { return m_durationRunning; }
    bool trafficSubscribed() const { return bool(m_trafficSubscription); }
    bool sessionMonitorWatching() const;

    // The power button.
    Q_INVOKABLE void toggleConnection();
    // The server card: the picker, whose choice switches servers.
    Q_INVOKABLE void showServerPicker();
    // The menu button: the menu sheet, whose choice starts its action.
    Q_INVOKABLE void openMenu();
    // Menu entries.
    Q_INVOKABLE void reload();
    Q_INVOKABLE void showDevices();
    Q_INVOKABLE void logout();
    // The session's e-mail, read afresh; empty without a session.
    Q_INVOKABLE QString email() const;

    // Awaitable forms, for flows and tests.
    QCoro::Task<> init();
    QCoro::Task<> reloadTask();
    QCoro::Task<> toggleConnectionTask();
    QCoro::Task<> switchServer(qint64 serverId);
    QCoro::Task<> logoutTask();

    // What the user can do, from the stage, the busy flag and whether a configuration is held.
    struct ScreenState
    {
        bool loadingOnly;        // one centred progress ring instead of the content
        bool powerEnabled;       // a tap toggles the tunnel
        bool powerShowsProgress; // a progress ring instead of the power symbol
        bool ringsShown;         // the pulse rings (and the bright gradient)
        friend bool operator==(const ScreenState &, const ScreenState &) = default;
    };
    static ScreenState screenState(TunnelStage stage, bool busy, bool hasConfig);

    // Text rules of the screen.
    static QString formatDuration(qint64 micros);
    static QString formatMbps(double bytesPerSecond);
    // A traffic value as a number: numbers as they are, anything else through its text;
    // what does not parse (or is no finite number) is 0.
    static double trafficDouble(const QVariant &value);
    // A snapshot's rate in bytes per second: trafficDouble of the value, which counts units of
    // 1024 bytes per second; 0 where that would not be a finite number.
    static double trafficRate(const QVariant &value);
    static bool isActiveStage(TunnelStage stage);

    static constexpr auto kTrafficRefresh = std::chrono::seconds(3);

signals:
    void rootChanged();
    void windowVisibleChanged();
    void stageChanged();
    void busyChanged();
    void configChanged();
    void errorChanged();
    void elapsedChanged();
    void trafficChanged();
    void serversChanged();
    void pulseChanged();
    // The user (or a flow of this screen) is taking the tunnel down: a tap, a server switch,
    // signing out. What follows is no drop.
    void stopRequested();
    // The tunnel was cut without being asked: the device was removed, the event stream was
    // lost, or the tunnel service went away. `message` is what the screen shows.
    void tunnelCut(const QString &message);

private:
    QCoro::Task<> loadServers();
    void pickRandomServer();
    QCoro::Task<> tryRefreshConfig();
    QCoro::Task<> refreshConfig();
    QCoro::Task<> connectTunnel();
    QCoro::Task<> disconnectTunnel();
    QCoro::Task<> pickServerTask();
    QCoro::Task<> menuTask();
    QCoro::Task<> devicesTask();
    QCoro::Task<> deviceLimitTask();
    // The refresh handed to the device flows: does nothing once this screen has gone.
    std::function<QCoro::Task<>()> refreshCallback();

    void onStageChanged(TunnelStage stage);
    void startDurationTimer();
    void stopDurationTimer();
    void onDurationTick();
    void startTrafficMonitor();
    void stopTrafficMonitor();
    void onTrafficData(const QVariantMap &snapshot);
    void startSessionMonitor();
    void stopSessionMonitor();
    void onDeviceSessionEnded(DeviceSessionEndReason reason);
    void onControllerLost(const QString &message);
    void setPulseRunning(bool running);

    void setBusy(bool busy);
    void setError(std::optional<QString> error);
    // The message line through the error presentation; optionally as a notice too.
    void presentError(const std::exception_ptr &error, bool alsoNotice);
    // Without a session: the root signs out (once).
    void signOut();
    std::optional<QString> token() const;

    QPointer<AppRootController> m_root;
    Services m_services;
    bool m_started = false;
    bool m_windowVisible = true;
    bool m_signedOut = false;

    std::optional<VpnConfig> m_config;
    TunnelStage m_stage = TunnelStage::Disconnected;
    std::optional<QString> m_error;
    bool m_controllerLost = false; // from the controller's loss until it reports a tunnel again
    bool m_busy = false;
    std::optional<QString> m_clientIp;
    std::optional<QString> m_endpoint;
    QList<ServerInfo> m_servers;
    std::optional<qint64> m_selectedServerId;

    std::optional<DateTime> m_connectedAt;
    bool m_durationRunning = false;            // the clock is on (it rests while hidden)
    std::unique_ptr<Clock::Ticker> m_durationTicker;
    qint64 m_elapsedMicros = 0;
    QMetaObject::Connection m_trafficSubscription;
    std::optional<DateTime> m_lastTrafficRefresh;
    double m_downloadRate = 0;
    double m_uploadRate = 0;
    bool m_pulseRunning = false;
    std::unique_ptr<DeviceSessionMonitor> m_sessionMonitor;
};

} // namespace tirvo
