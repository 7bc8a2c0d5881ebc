#include "app/session/connection_controller.h"

#include "app/device_flows.h"
#include "app/error_presenter.h"
#include "common/run_detached.h"
#include "app/session/latency_meter.h"
#include "app/session/server_list_model.h"
#include "app/session/server_sort_model.h"
#include "app/session/session_clock.h"
#include "app/startup_marks.h"
#include "app/ui_host.h"
#include "core/services/api_client.h"
#include "core/services/auth_service.h"
#include "core/services/config_parser.h"
#include "core/services/device_session_monitor.h"
#include "core/services/vpn_service.h"

#include <QPointer>

#include <algorithm>

namespace tirvo {

namespace {

const char16_t kSubscriptionRequired[] = u"Идэвхтэй захиалга шаардлагатай.";
const char16_t kTunnelLost[] = u"VPN холболт тасарсан тул автоматаар салгагдлаа.";
const char16_t kDeviceRemoved[] = u"Энэ төхөөрөмж бүртгэлээс хасагдсан тул VPN салгагдлаа.";
const char16_t kNoValue[] = u"—";
const char16_t kBlocked[] =
        u"Интернэт хаалттай: VPN тасарсан. Дахин холбогдоно уу эсвэл салгана уу.";
const char16_t kDropped[] = u"VPN холболт тасарлаа.";

// A task that is already finished, for callers that must return one when there is nothing to do.
QCoro::Task<> nothing()
{
    co_return;
}

} // namespace

// --- the state ------------------------------------------------------------------------

ConnectionController::State ConnectionController::next(State from, Event event, bool tunnelUp)
{
    // Where a finished operation lands depends on the tunnel, not on the operation: a failed
    // disconnect with the tunnel still up goes from Disconnecting back to Connected.
    const State rest = tunnelUp ? State::Connected : State::Idle;
    // SignedOut is final. An operation that was still waiting when the session ended applies its
    // Done later, and that must not bring the session back to Idle or Connected.
    if (from == State::SignedOut)
        return State::SignedOut;
    switch (event) {
    case Event::Load:
        return State::Loading;
    case Event::Connect:
        return State::Connecting;
    case Event::Disconnect:
        return State::Disconnecting;
    case Event::Switch:
        return State::Switching;
    case Event::LimitHit:
        return State::LimitReached;
    case Event::Done:
        return rest;
    case Event::StageMoved:
        // A stage report moves only the two resting states. During Switching the tunnel goes down
        // and comes up again, yet the state stays Switching until Done; LimitReached is held in
        // the same way.
        return from == State::Idle || from == State::Connected ? rest : from;
    case Event::SessionEnded:
        return State::SignedOut;
    }
    return from;
}

// LimitReached is left out on purpose: the limit flow may wait long for the user, and the controls
// stay usable meanwhile.
bool ConnectionController::isBusy(State state)
{
    switch (state) {
    case State::Loading:
    case State::Connecting:
    case State::Switching:
    case State::Disconnecting:
        return true;
    default:
        return false;
    }
}

void ConnectionController::apply(Event event)
{
    // Reads m_stage, so a new stage must be stored before StageMoved is applied. The signal is
    // sent only for a real change.
    const State to = next(m_state, event, m_stage == TunnelStage::Connected);
    if (to != m_state) {
        m_state = to;
        emit stateChanged();
    }
}

// --- life -----------------------------------------------------------------------------

ConnectionController::ConnectionController(Services services, QObject *parent)
    : QObject(parent),
      m_services(std::move(services)),
      m_servers(new ServerListModel(this)),
      m_sortedServers(new ServerSortModel(m_servers, this)),
      m_latencyMeter(new LatencyMeter(m_servers, m_services.latencyProbe, m_services.clock,
                                      [this] { return tunnelBypassHosts(); }, this)),
      m_sessionClock(new SessionClock(m_services.clock, m_services.vpn, this))
{
    m_connectAtStartPending = m_services.connectWhenReady;
    // Every stop of the user's (and of the session's end) is said before it is asked for.
    connect(this, &ConnectionController::stopRequested, this, [this] { m_stopAsked = true; });
    // The picker's order is the user's, kept between runs.
    if (UserSettings *settings = m_services.settings) {
        m_sortedServers->setOrder(ServerSortModel::Order(settings->serverOrder()));
        connect(m_sortedServers, &ServerSortModel::orderChanged, settings,
                [this, settings] { settings->setServerOrder(int(m_sortedServers->order())); });
        connect(settings, &UserSettings::serverOrderChanged, this,
                [this, settings] { m_sortedServers->setOrder(ServerSortModel::Order(settings->serverOrder())); });
    }
    if (startup_marks::enabled()) {
        // Ready for use: servers listed and the power button enabled.
        const auto markReady = [this] {
            if (m_servers->hasServers() && canToggle())
                startup_marks::reach("main-ready");
        };
        connect(m_servers, &ServerListModel::selectionChanged, this, markReady);
        connect(this, &ConnectionController::stateChanged, this, markReady);
        connect(this, &ConnectionController::stageChanged, this, markReady);
    }
}

ConnectionController::~ConnectionController()
{
    // The tunnel keeps running under the tunnel service; only this session's monitors go.
    stopSessionMonitor();
}

void ConnectionController::start()
{
    if (m_started)
        return;
    m_started = true;
    m_sessionMonitor = std::make_unique<DeviceSessionMonitor>(
            m_services.api, m_services.vpn, m_services.clock,
            [this](DeviceSessionEndReason reason) { onDeviceSessionEnded(reason); });
    // The stop that follows is no drop: the end of the session says why.
    connect(m_sessionMonitor.get(), &DeviceSessionMonitor::ending, this, [this] { m_stopAsked = true; });
    // init runs up to its first wait (its busy redraw) before the stage subscription.
    runDetached(init());
    connect(m_services.vpn, &VpnService::stageChanged, this, &ConnectionController::onStageChanged);
    connect(m_services.vpn, &VpnService::controllerLost, this, &ConnectionController::onControllerLost);
    connect(m_services.vpn, &VpnService::controllerBack, this, &ConnectionController::onControllerBack);
    connect(m_services.vpn, &VpnService::blockingChanged, this,
            [this](bool blocking) { onBlockingChanged(blocking, true); });
}

void ConnectionController::retire()
{
    stopSessionMonitor();
    m_services.api->setBackendAddress(std::nullopt);
    QObject::disconnect(m_services.vpn, nullptr, this, nullptr);
    apply(Event::SessionEnded);
}

// --- derived values -------------------------------------------------------------------

QString ConnectionController::addressLine() const
{
    // An empty text from the backend counts as none: a blank line tells the user nothing.
    if (m_clientIp && !m_clientIp->isEmpty())
        return *m_clientIp;
    // The tunnel's own address is preferred; the endpoint stands in when there is none, and a dash
    // when both are missing.
    if (m_endpoint && !m_endpoint->isEmpty())
        return *m_endpoint;
    return QString::fromUtf16(kNoValue);
}

bool ConnectionController::blocking() const
{
    return m_services.vpn && m_services.vpn->blocking();
}

bool ConnectionController::serviceLost() const
{
    return m_services.vpn && m_services.vpn->controllerIsLost();
}

QString ConnectionController::email() const
{
    if (!m_services.auth)
        return {};
    const auto &session = m_services.auth->session();
    return session ? session->email : QString();
}

bool ConnectionController::sessionMonitorWatching() const
{
    return m_sessionMonitor && m_sessionMonitor->isWatching();
}

void ConnectionController::setError(std::optional<QString> error)
{
    // Setting the same text again sends no signal, so views are not told twice about one error.
    if (m_error != error) {
        m_error = std::move(error);
        emit errorChanged();
    }
}

void ConnectionController::presentError(const std::exception_ptr &error, bool alsoNotice)
{
    const ErrorPresenter presenter(m_services.uiHost, m_services.webSiteUrl);
    presenter.setApiError([this](QString message) { setError(std::move(message)); }, error);
    // The notice repeats whatever text m_error now holds, so it is left out when there is none.
    if (alsoNotice && m_error)
        m_services.uiHost->showNotice(*m_error);
}

std::optional<QString> ConnectionController::token() const
{
    // A session with an empty token counts as no session, so no request is sent with a blank
    // bearer.
    const auto &session = m_services.auth->session();
    if (!session || session->token.isEmpty())
        return std::nullopt;
    return session->token;
}

void ConnectionController::signOut()
{
    if (m_state == State::SignedOut)
        return;
    // The state changes before the callback, so the guard above stops a second call. That happens
    // in one load: loadServers finds no token and signs out, then refreshConfig finds none and
    // calls this again.
    apply(Event::SessionEnded);
    if (m_services.onLogout)
        m_services.onLogout();
}

// --- operations -----------------------------------------------------------------------

QCoro::Task<> ConnectionController::init()
{
    QPointer<ConnectionController> self(this);
    VpnService *vpn = m_services.vpn;
    apply(Event::Load);
    bool initialized = false;
    try {
        co_await vpn->initialize();
        if (!self)
            co_return;
        // A tunnel that is already up: watch it at once; the label follows the next stage.
        // (A report that arrived while the service initialised has started both already.)
        if (vpn->currentStage() == TunnelStage::Connected && m_stage != TunnelStage::Connected) {
            startSessionMonitor();
            m_sessionClock->watchTraffic();
        }
        initialized = true;
        // A block that outlived the last window is told on this one's message line.
        if (vpn->blocking())
            onBlockingChanged(true, false);
    } catch (...) {
        if (!self)
            co_return;
        presentError(std::current_exception(), false);
    }
    if (initialized) {
        co_await loadServersAndConfig();
        if (!self)
            co_return;
    }
    apply(Event::Done);
    if (m_connectAtStartPending)
        runDetached(connectWhenStartedTask());
}

QCoro::Task<> ConnectionController::connectWhenStartedTask()
{
    QPointer<ConnectionController> self(this);
    for (int attempt = 0; attempt < kStartRetries && m_loadUnreachable; ++attempt) {
        co_await m_services.clock->wait(kStartRetryEvery);
        // Whatever the user did meanwhile (a tap, a switch, a reload, signing out, the setting
        // turned off) comes first.
        if (!self || m_state != State::Idle || !connectAtStartWanted())
            co_return;
        if (!m_loadUnreachable)
            break;
        co_await reloadTask();
        if (!self)
            co_return;
    }
    connectIfAsked();
}

void ConnectionController::connectIfAsked()
{
    // As a tap would, and only where a tap would connect: not while a tunnel is up (the
    // service may know of one before its next report reaches this screen; a tap would
    // disconnect), not without a configuration (the device-limit or subscription prompt would
    // come instead) and not over a message the user has yet to read (the block is no such).
    const auto down = [](TunnelStage stage) { return !StageLook::of(stage).active() && stage != TunnelStage::Reconnect; };
    const bool errorFree = !m_error || blocking();
    if (!connectAtStartWanted())
        return;
    if (m_state == State::Idle && down(m_stage) && down(m_services.vpn->currentStage()) && m_config && errorFree
        && canToggle() && !serviceLost()) {
        toggleConnection();
        return;
    }
    // The connect the user asked for cannot be made: what stopped it is told as a tap's
    // failure would be, not only on the message line.
    if (m_error && !blocking() && !serviceLost()) {
        m_connectAtStartPending = false;
        m_services.uiHost->showNotice(*m_error);
    }
}

bool ConnectionController::connectAtStartWanted() const
{
    // Once the user has connected, disconnected or switched, the start's wish is spent; and it
    // is the setting's still.
    return m_connectAtStartPending && (!m_services.settings || m_services.settings->connectWhenStarted());
}

std::optional<QStringList> ConnectionController::tunnelBypassHosts() const
{
    if (!StageLook::of(m_stage).active() && m_stage != TunnelStage::Reconnect)
        return std::nullopt;
    QStringList hosts;
    if (m_config)
        hosts.append(VpnService::endpointHost(m_config->serverAddress));
    // The list may name the same server by its host name: the tunnel runs to the chosen one.
    if (const auto chosen = m_servers->selectedServer())
        hosts.append(ServerListModel::hostOf(*chosen));
    return hosts;
}

void ConnectionController::reload()
{
    runDetached(reloadTask());
}

QCoro::Task<> ConnectionController::reloadTask()
{
    QPointer<ConnectionController> self(this);
    apply(Event::Load);
    setError(std::nullopt);
    co_await loadServersAndConfig();
    if (self)
        apply(Event::Done);
}

QCoro::Task<> ConnectionController::loadServersAndConfig()
{
    QPointer<ConnectionController> self(this);
    try {
        co_await loadServers();
        if (!self)
            co_return;
        co_await tryRefreshConfig();
        if (!self)
            co_return;
        m_loadUnreachable = false;
    } catch (...) {
        if (!self)
            co_return;
        m_loadUnreachable = apiErrorKind(std::current_exception()) == ApiErrorKind::Transport;
        presentError(std::current_exception(), false);
    }
}

QCoro::Task<> ConnectionController::loadServers()
{
    const auto bearer = token();
    if (!bearer) {
        signOut();
        co_return;
    }
    QPointer<ConnectionController> self(this);
    co_await m_servers->load(m_services.api, *bearer);
    if (self && connectAtStartWanted())
        chooseServerForStart();
}

void ConnectionController::chooseServerForStart()
{
    const QList<ServerInfo> &servers = m_servers->servers();
    const auto online = [&servers](std::optional<qint64> id) {
        return id && std::any_of(servers.begin(), servers.end(),
                                 [id](const ServerInfo &server) { return server.id == *id && server.online; });
    };
    if (const auto last = m_services.settings ? m_services.settings->lastServerId() : std::nullopt; online(last)) {
        m_servers->select(*last);
        return;
    }
    if (online(m_servers->selectedId()))
        return;
    const auto first = std::find_if(servers.begin(), servers.end(), [](const ServerInfo &server) { return server.online; });
    if (first != servers.end())
        m_servers->select(first->id);
}

QCoro::Task<> ConnectionController::tryRefreshConfig()
{
    std::exception_ptr failure;
    try {
        // No member is used after this wait, so no self check is needed; errors other than the
        // device limit go on to the caller.
        co_await refreshConfig();
    } catch (...) {
        failure = std::current_exception();
    }
    // No free device slot: nothing to say now; the next connect leads to the limit flow.
    if (failure && apiErrorKind(failure) != ApiErrorKind::DeviceLimit)
        std::rethrow_exception(failure);
}

QCoro::Task<> ConnectionController::refreshConfig()
{
    const auto bearer = token();
    if (!bearer) {
        signOut();
        co_return;
    }
    const std::optional<qint64> serverId = m_servers->selectedId(); // read once, before the request
    // Kept for the case that the session ends during the request: email() would then be empty and
    // the config would be named "VPN ()".
    const QString emailAtStart = email();
    QPointer<ConnectionController> self(this);
    VpnService *vpn = m_services.vpn;
    const ServerVpnConfig reply = co_await m_services.api->fetchVpnConfig(*bearer, serverId);
    if (!self)
        co_return;
    const QString sessionEmail = m_services.auth->session() ? email() : emailAtStart;
    const VpnConfig config = ConfigParser::parse(reply.config, QStringLiteral("VPN (") + sessionEmail + u')');
    // Parsing and saving come before the members are set, so an exception from either leaves the
    // previous config, addresses and message in place.
    co_await vpn->saveConfig(config);
    if (!self)
        co_return;
    m_config = config;
    m_clientIp = reply.clientIp;
    m_endpoint = reply.endpoint;
    emit configChanged();
    setError(std::nullopt);
}

std::function<QCoro::Task<>()> ConnectionController::refreshCallback()
{
    QPointer<ConnectionController> self(this);
    // The lambda only returns a task and is no coroutine itself, so its capture need not outlive
    // the call. If the controller is gone, the caller gets a finished task.
    return [self]() -> QCoro::Task<> { return self ? self->refreshConfig() : nothing(); };
}

void ConnectionController::toggleConnection()
{
    if (!canToggle())
        return;
    runDetached(toggleConnectionTask());
}

QCoro::Task<> ConnectionController::toggleConnectionTask()
{
    if (serviceLost())
        co_await reachServiceTask();
    else if (m_stage == TunnelStage::Connected)
        co_await disconnectTunnel();
    else
        co_await connectTunnel();
}

QCoro::Task<> ConnectionController::reachServiceTask()
{
    QPointer<ConnectionController> self(this);
    apply(Event::Load);
    try {
        co_await m_services.vpn->reach();
    } catch (...) {
        if (!self)
            co_return;
        // Still away: the message line keeps saying what is known; the notice answers the tap.
        m_services.uiHost->showNotice(ErrorPresenter::plainTextOf(std::current_exception()));
    }
    if (self)
        apply(Event::Done);
}

QCoro::Task<> ConnectionController::connectTunnel()
{
    m_connectAtStartPending = false;
    QPointer<ConnectionController> self(this);
    VpnService *vpn = m_services.vpn;
    apply(Event::Connect);
    setError(std::nullopt);
    bool deviceLimit = false;
    try {
        co_await refreshConfig();
        if (!self)
            co_return;
        if (!m_config) {
            setError(QString::fromUtf16(kSubscriptionRequired));
        } else {
            m_startedOn = m_servers->selectedId();
            co_await vpn->connect(*m_config);
            if (!self)
                co_return;
        }
    } catch (...) {
        if (!self)
            co_return;
        if (apiErrorKind(std::current_exception()) == ApiErrorKind::DeviceLimit) {
            // The backend refuses one more device: the limit flow, with the button free.
            apply(Event::LimitHit);
            deviceLimit = true;
        } else {
            presentError(std::current_exception(), true);
        }
    }
    if (deviceLimit) {
        try {
            co_await deviceLimitTask();
        } catch (...) {
            // The flow's own failure ends this tap without another message.
        }
        if (!self)
            co_return;
    }
    apply(Event::Done);
}

QCoro::Task<> ConnectionController::deviceLimitTask()
{
    // Without device flows this finishes at once, and connectTunnel goes straight from
    // LimitReached to its Done.
    if (DeviceFlows *flows = m_services.deviceFlows)
        co_await flows->runDeviceLimitRecovery(refreshCallback(), QPointer<QObject>(this));
}

QCoro::Task<> ConnectionController::disconnectTunnel()
{
    m_connectAtStartPending = false;
    QPointer<ConnectionController> self(this);
    apply(Event::Disconnect);
    emit stopRequested();
    try {
        co_await m_services.vpn->disconnect();
    } catch (...) {
        if (!self)
            co_return;
        // The error's own text, untranslated, and no notice.
        setError(ErrorPresenter::plainTextOf(std::current_exception()));
    }
    if (self)
        apply(Event::Done);
}

QCoro::Task<> ConnectionController::switchServer(qint64 serverId)
{
    if (m_servers->selectedId() == serverId)
        co_return;
    m_connectAtStartPending = false;
    QPointer<ConnectionController> self(this);
    VpnService *vpn = m_services.vpn;
    const bool wasActive = StageLook::of(m_stage).active();
    m_servers->select(serverId);
    apply(Event::Switch);
    setError(std::nullopt);
    try {
        if (wasActive) {
            emit stopRequested();
            co_await vpn->disconnectAndWait();
            if (!self)
                co_return;
        }
        co_await refreshConfig();
        if (!self)
            co_return;
        if (m_config && wasActive) {
            m_startedOn = serverId;
            co_await vpn->connect(*m_config);
            if (!self)
                co_return;
        }
    } catch (...) {
        if (!self)
            co_return;
        // No device slot: dropped here; the limit flow starts only from the power button.
        if (apiErrorKind(std::current_exception()) != ApiErrorKind::DeviceLimit)
            presentError(std::current_exception(), false);
    }
    apply(Event::Done);
}

void ConnectionController::showDevices()
{
    runDetached(devicesTask());
}

QCoro::Task<> ConnectionController::devicesTask()
{
    if (DeviceFlows *flows = m_services.deviceFlows)
        co_await flows->showDevicesSheet(refreshCallback(), QPointer<QObject>(this));
}

void ConnectionController::logout()
{
    runDetached(logoutTask());
}

QCoro::Task<> ConnectionController::logoutTask()
{
    // No busy state, no redraw: the session is about to end. A failing step ends it silently.
    VpnService *vpn = m_services.vpn;
    // Everything needed later is copied to locals, the callback included, because the controller
    // may be deleted during the waits below. No member is used after the first one, hence no self
    // check.
    AuthService *auth = m_services.auth;
    const std::function<void()> onLogout = m_services.onLogout;
    emit stopRequested();
    co_await vpn->disconnect();
    co_await vpn->clearConfig();
    co_await auth->logout();
    if (onLogout)
        onLogout();
}

// --- stages and the device monitor ----------------------------------------------------

void ConnectionController::onStageChanged(TunnelStage stage)
{
    m_stage = stage;
    apply(Event::StageMoved);
    emit stageChanged();
    if (stage == TunnelStage::Connected) {
        startup_marks::reach("connected");
        m_wasConnected = true;
        m_stopAsked = false;
        // The server this client connected to (not one a tunnel found at start runs to, which
        // the random pick knows nothing of) is where the next start's connect goes.
        if (UserSettings *settings = m_services.settings; settings && m_startedOn)
            settings->setLastServerId(*m_startedOn);
        m_startedOn.reset();
        m_sessionClock->onConnected();
        startSessionMonitor();
    } else {
        if (stage == TunnelStage::Disconnected) {
            if (std::exchange(m_wasConnected, false) && !std::exchange(m_stopAsked, false))
                onDropped();
            m_stopAsked = false;
        }
        m_sessionClock->onNotConnected();
        stopSessionMonitor();
    }
}

void ConnectionController::onDropped()
{
    // The kill switch's block says it in its own words; the end of the device's session, or
    // anything else on the line already, explains it.
    if (blocking() || m_error)
        return;
    const QString message = QString::fromUtf16(kDropped);
    setError(message);
    m_services.uiHost->showNotice(message);
}

void ConnectionController::startSessionMonitor()
{
    // Without a usable token the monitor is not started, and the tunnel stays up unwatched by it.
    if (const auto bearer = token())
        m_sessionMonitor->start(*bearer);
}

void ConnectionController::stopSessionMonitor()
{
    // Null if start() was never called, which the destructor and retire() must both cope with.
    if (m_sessionMonitor)
        m_sessionMonitor->stop();
}

void ConnectionController::onControllerLost(const QString &message)
{
    m_lostMessage = message;
    setError(message);
    emit serviceLostChanged();
    m_services.uiHost->showNotice(message);
    emit tunnelCut(message);
}

void ConnectionController::onControllerBack()
{
    // The service is back, and its stage follows: what was said while it was away is no
    // longer true.
    if (m_lostMessage && m_error == m_lostMessage)
        setError(std::nullopt);
    m_lostMessage.reset();
    emit serviceLostChanged();
}

void ConnectionController::onBlockingChanged(bool blocking, bool announce)
{
    emit blockingChanged();
    if (blocking)
        runDetached(reachBackendByAddressTask());
    else
        m_services.api->setBackendAddress(std::nullopt);
    const QString message = QString::fromUtf16(kBlocked);
    if (!blocking) {
        if (m_error == message)
            setError(std::nullopt);
        return;
    }
    // After a revocation its own words stay on the line (the way out shows below them); the
    // revocation was announced already.
    if (m_error == QString::fromUtf16(kDeviceRemoved))
        return;
    setError(message);
    if (announce) {
        m_services.uiHost->showNotice(message);
        emit tunnelCut(message);
    }
}

QCoro::Task<> ConnectionController::reachBackendByAddressTask()
{
    QPointer<ConnectionController> self(this);
    const QStringList addresses = co_await m_services.vpn->backendAddresses();
    if (self && blocking() && !addresses.isEmpty())
        m_services.api->setBackendAddress(addresses.first());
}

void ConnectionController::stopBlocking()
{
    // Lifting a block goes through the normal disconnect, so it is refused while another operation
    // runs, to keep the two from overlapping.
    if (!blocking() || busy())
        return;
    runDetached(disconnectTunnel());
}

void ConnectionController::onDeviceSessionEnded(DeviceSessionEndReason reason)
{
    const bool revoked = reason == DeviceSessionEndReason::Revoked;
    // A block that already stands after the stream's loss says it better: traffic is held.
    if (!revoked && blocking())
        return;
    const QString message = QString::fromUtf16(revoked ? kDeviceRemoved : kTunnelLost);
    setError(message);
    m_services.uiHost->showNotice(message);
    emit tunnelCut(message);
}

} // namespace tirvo
