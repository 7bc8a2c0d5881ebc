#pragma once

#include "app/screen_state.h"
#include "app/session/server_sort_model.h"
#include "app/user_settings.h"
#include "core/models/vpn_config.h"
#include "core/services/clock.h"
#include "core/services/tunnel_controller.h"

#include <QCoro/QCoroTask>
#include <QObject>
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
class LatencyMeter;
class LatencyProbe;
class ServerListModel;
class ServerSortModel;
class SessionClock;
class UiHost;
class VpnService;
enum class DeviceSessionEndReason;

// The connection for one signed-in session: the servers and the chosen one, the tunnel
// configuration, connecting, disconnecting and switching servers, the device-limit
// recovery, the mirror of the tunnel's stage, the connection clock and the device event
// monitor. The main screen, the tray and the notifications all follow this one object, so
// the tunnel can be driven whether or not a window is shown; the tunnel itself outlives it.
class ConnectionController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made for each signed-in session")

    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(tirvo::TunnelStage stage READ stage NOTIFY stageChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool hasConfig READ hasConfig NOTIFY configChanged)
    // The message line; empty when there is none.
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    // The tunnel address, else the endpoint, else "—".
    Q_PROPERTY(QString addressLine READ addressLine NOTIFY configChanged)
    Q_PROPERTY(tirvo::ServerListModel *servers READ serverList CONSTANT)
    // The same rows in the order the user chose for the picker.
    Q_PROPERTY(tirvo::ServerSortModel *sortedServers READ sortedServers CONSTANT)
    Q_PROPERTY(tirvo::SessionClock *sessionClock READ sessionClock CONSTANT)
    // The kill switch holds traffic outside the tunnel back: the tunnel dropped unasked and
    // the user has neither connected again nor disconnected.
    Q_PROPERTY(bool blocking READ blocking NOTIFY blockingChanged)
    // The tunnel service cannot be reached (its helper went away): the tunnel's state is
    // unknown, and a tap on the power button tries to reach it again.
    Q_PROPERTY(bool serviceLost READ serviceLost NOTIFY serviceLostChanged)
    Q_PROPERTY(tirvo::UserSettings *settings READ settings CONSTANT)

public:
    // What the connection is doing. The tunnel's own stage is kept beside it (`stage`): it
    // is the tunnel service's truth, while this is what the user asked for.
    enum class State {
        Idle,          // no tunnel, nothing under way
        Loading,       // the servers and the configuration are being fetched (start, reload)
        Connecting,    // a tap: the configuration is fetched and the tunnel asked to start
        Connected,     // the tunnel carries traffic, nothing under way
        Switching,     // another server: the tunnel is taken down and brought up there
        Disconnecting, // a tap: the tunnel is asked to stop
        LimitReached,  // no device slot: the limit prompt and the devices sheet are open
        SignedOut,     // the session has ended; nothing starts any more
    };
    Q_ENUM(State)

    // What moves the state.
    enum class Event {
        Load,       // start-up or a reload begins
        Connect,    // a tap while not connected
        Disconnect, // a tap while connected
        Switch,     // another server was chosen
        LimitHit,   // the backend refused one more device during a connect
        Done,       // the operation under way has ended (however it ended)
        StageMoved, // the tunnel service reported a stage
        SessionEnded,
    };
    Q_ENUM(Event)

    // The transition rule: where `from` goes on `event`, with the tunnel `up` or not.
    static State next(State from, Event event, bool tunnelUp);
    // An operation is under way: the button shows progress, the menu is inert.
    static bool isBusy(State state);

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
        UserSettings *settings = nullptr;   // may be none
        LatencyProbe *latencyProbe = nullptr; // may be none: no figures in the picker
        // Connect once the start-up's load has ended well, as a tap would (the user chose to
        // connect when the client starts).
        bool connectWhenReady = false;
    };

    // A start-up load that could not reach the backend is tried again this often, this many
    // times, for the connect asked for at start.
    static constexpr std::chrono::milliseconds kStartRetryEvery{5000};
    static constexpr int kStartRetries = 24;

    explicit ConnectionController(Services services, QObject *parent = nullptr);
    ~ConnectionController() override;

    // The session's start-up: the device monitor, the servers and the configuration, then
    // the stage subscription. Once.
    void start();
    bool started() const { return m_started; }
    // The session has ended: the device monitor stops and the tunnel's reports are no longer
    // followed, at once, though the object itself may live on for a moment.
    void retire();

    State state() const { return m_state; }
    TunnelStage stage() const { return m_stage; }
    bool busy() const { return isBusy(m_state); }
    bool hasConfig() const { return m_config.has_value(); }
    QString error() const { return m_error.value_or(QString()); }
    QString addressLine() const;
    ScreenState screenState() const { return ScreenState::of(m_stage, busy(), hasConfig(), serviceLost()); }
    // A tap on the power button (or the tray's toggle) would be taken now.
    bool canToggle() const { return screenState().powerEnabled; }
    ServerListModel *serverList() const { return m_servers; }
    ServerSortModel *sortedServers() const { return m_sortedServers; }
    LatencyMeter *latencyMeter() const { return m_latencyMeter; }
    SessionClock *sessionClock() const { return m_sessionClock; }
    bool blocking() const;
    bool serviceLost() const;
    // The stage as the user may believe it: Connected only while the service can be reached.
    bool connectedNow() const { return m_stage == TunnelStage::Connected && !serviceLost(); }
    UserSettings *settings() const { return m_services.settings; }
    const std::optional<VpnConfig> &config() const { return m_config; }
    bool sessionMonitorWatching() const;
    UiHost *uiHost() const { return m_services.uiHost; }
    // The session's e-mail, read afresh; empty without a session.
    QString email() const;

    // The power button and the tray's toggle; while the service is lost, "try again".
    Q_INVOKABLE void toggleConnection();
    Q_INVOKABLE void reload();
    Q_INVOKABLE void showDevices();
    Q_INVOKABLE void logout();
    // The user's way out of the kill switch's block without connecting again: a stop.
    Q_INVOKABLE void stopBlocking();

    // Awaitable forms, for flows and tests.
    QCoro::Task<> init();
    QCoro::Task<> reloadTask();
    QCoro::Task<> toggleConnectionTask();
    // Reaches the tunnel service again; says so when it still cannot.
    QCoro::Task<> reachServiceTask();
    QCoro::Task<> switchServer(qint64 serverId);
    QCoro::Task<> devicesTask();
    QCoro::Task<> logoutTask();

signals:
    void stateChanged();
    void stageChanged();
    void configChanged();
    void errorChanged();
    void blockingChanged();
    void serviceLostChanged();
    // The user is taking the tunnel down: a tap, a server switch, signing out. What follows
    // is no drop.
    void stopRequested();
    // The tunnel was cut without being asked: the device was removed, the event stream was
    // lost, or the tunnel service went away. `message` is what the screen shows.
    void tunnelCut(const QString &message);

private:
    void apply(Event event);
    // The servers, then the configuration for the chosen one; a failure on the message line.
    QCoro::Task<> loadServersAndConfig();
    QCoro::Task<> loadServers();
    QCoro::Task<> tryRefreshConfig();
    QCoro::Task<> refreshConfig();
    QCoro::Task<> connectTunnel();
    QCoro::Task<> disconnectTunnel();
    QCoro::Task<> deviceLimitTask();
    // The refresh handed to the device flows: does nothing once this session has gone.
    std::function<QCoro::Task<>()> refreshCallback();

    void onStageChanged(TunnelStage stage);
    // After the start-up's load: the connect the user asked for at start, when nothing stands
    // in its way.
    void connectIfAsked();
    // The connect asked for at start is still to be made: the setting is on and the user has
    // not connected, disconnected or switched servers since.
    bool connectAtStartWanted() const;
    // While a tunnel is up, the hosts whose echoes bypass it, for the round trips' "through
    // the tunnel": its endpoint's host, and the chosen server's as the list names it; none
    // while no tunnel is.
    std::optional<QStringList> tunnelBypassHosts() const;
    // The connect asked for at start: after the start-up's load, or, when that could not
    // reach the backend (the network comes a moment after a log-in), after a later load
    // tried every few seconds for a while.
    QCoro::Task<> connectWhenStartedTask();
    void startSessionMonitor();
    void stopSessionMonitor();
    void onDeviceSessionEnded(DeviceSessionEndReason reason);
    void onControllerLost(const QString &message);
    void onControllerBack();
    // The tunnel went down (from connected) without anybody asking: said on the message line
    // and in a notice, unless something else already explains it.
    void onDropped();
    // Where the start's connect goes: the server last connected to, while the list still has
    // it online; else the random pick, or the first online server in place of an offline one.
    void chooseServerForStart();
    // The message line (and, when it begins, a notice and the tray's notification) follows
    // the kill switch's block.
    void onBlockingChanged(bool blocking, bool announce);
    // While the kill switch blocks (and drops every name query), the backend is reached by the
    // address it last had.
    QCoro::Task<> reachBackendByAddressTask();

    void setError(std::optional<QString> error);
    // The message line through the error presentation; optionally as a notice too.
    void presentError(const std::exception_ptr &error, bool alsoNotice);
    // Without a session: the root signs out (once).
    void signOut();
    std::optional<QString> token() const;

    Services m_services;
    bool m_started = false;
    State m_state = State::Idle;
    TunnelStage m_stage = TunnelStage::Disconnected;
    std::optional<VpnConfig> m_config;
    std::optional<QString> m_clientIp;
    std::optional<QString> m_endpoint;
    std::optional<QString> m_error;
    std::optional<QString> m_lostMessage; // what the message line said of the service's loss
    bool m_stopAsked = false;  // the coming Disconnected was asked for (the user, or the session's end)
    bool m_wasConnected = false; // connected since the tunnel was last down
    std::optional<qint64> m_startedOn; // the server of the last start this client asked for
    bool m_loadUnreachable = false; // the last load of the servers and configuration could not reach the backend
    bool m_connectAtStartPending = false; // see connectAtStartWanted()
    ServerListModel *m_servers;
    ServerSortModel *m_sortedServers;
    LatencyMeter *m_latencyMeter;
    SessionClock *m_sessionClock;
    std::unique_ptr<DeviceSessionMonitor> m_sessionMonitor;
};

} // namespace tirvo
