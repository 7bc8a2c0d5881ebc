#include "app/controllers/vpn_screen_controller.h"

#include "app/app_services.h"
#include "app/controllers/app_root_controller.h"
#include "app/controllers/error_presenter.h"
#include "app/device_flows.h"
#include "app/run_detached.h"
#include "app/startup_marks.h"
#include "app/ui_host.h"
#include "core/services/api_client.h"
#include "core/services/auth_service.h"
#include "core/services/config_parser.h"
#include "core/services/device_session_monitor.h"
#include "core/services/vpn_service.h"
#include "core/utils/server_country.h"

#include <QRandomGenerator>

#include <cmath>

namespace tirvo {

namespace {

using namespace std::chrono_literals;

const char16_t kSubscriptionRequired[] = u"Идэвхтэй захиалга шаардлагатай.";
const char16_t kTunnelLost[] = u"VPN холболт тасарсан тул автоматаар салгагдлаа.";
const char16_t kDeviceRemoved[] = u"Энэ төхөөрөмж бүртгэлээс хасагдсан тул VPN салгагдлаа.";
const char16_t kNoValue[] = u"—";

QCoro::Task<> nothing()
{
    co_return;
}

std::optional<int> statusOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        return e.statusCode();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

VpnScreenController::VpnScreenController(QObject *parent) : VpnScreenController(Services{}, parent) { }

VpnScreenController::VpnScreenController(Services services, QObject *parent)
    : QObject(parent), m_services(std::move(services))
{
    if (startup_marks::enabled()) {
        // Ready for use: servers listed and the power button enabled.
        const auto markReady = [this] {
            if (hasServers() && powerEnabled())
                startup_marks::reach("main-ready");
        };
        connect(this, &VpnScreenController::serversChanged, this, markReady);
        connect(this, &VpnScreenController::busyChanged, this, markReady);
    }
}

VpnScreenController::~VpnScreenController()
{
    // The tunnel keeps running under the tunnel service; only this screen's clocks and
    // subscriptions go.
    stopTrafficMonitor();
    stopDurationTimer();
    stopSessionMonitor();
    m_pulseRunning = false;
    if (m_root && m_root->vpnScreen() == this)
        m_root->setVpnScreen(nullptr);
}

void VpnScreenController::setRoot(AppRootController *root)
{
    if (m_root == root)
        return;
    m_root = root;
    emit rootChanged();
}

void VpnScreenController::componentComplete()
{
    if (!m_root || m_started)
        return;
    AppServices *services = m_root->services();
    m_root->setVpnScreen(this);
    QPointer<AppRootController> root = m_root;
    m_services = Services{services->auth(),
                          services->api(),
                          services->vpn(),
                          services->clock(),
                          m_root->uiHost(),
                          m_root->webSiteUrl(),
                          [root] {
                              if (root)
                                  root->onLogout();
                          },
                          m_root->deviceFlows()};
    start();
}

void VpnScreenController::start()
{
    if (m_started)
        return;
    m_started = true;
    m_sessionMonitor = std::make_unique<DeviceSessionMonitor>(
            m_services.api, m_services.vpn, m_services.clock,
            [this](DeviceSessionEndReason reason) { onDeviceSessionEnded(reason); });
    setPulseRunning(true);
    // init runs up to its first wait (its busy redraw) before the stage subscription.
    runDetached(init());
    connect(m_services.vpn, &VpnService::stageChanged, this, &VpnScreenController::onStageChanged);
    connect(m_services.vpn, &VpnService::controllerLost, this, &VpnScreenController::onControllerLost);
}

// --- derived values ---------------------------------------------------------------------

bool VpnScreenController::isActiveStage(TunnelStage stage)
{
    return stage == TunnelStage::Connected || stage == TunnelStage::Connecting
            || stage == TunnelStage::Authenticating;
}

QString VpnScreenController::stageLabel() const
{
    switch (m_stage) {
    case TunnelStage::Connected:
        return QStringLiteral("Холболтын хугацаа");
    case TunnelStage::Connecting:
    case TunnelStage::Authenticating:
        return QStringLiteral("Холбогдож байна…");
    default:
        return QStringLiteral("Холбогдоогүй");
    }
}

VpnScreenController::ScreenState VpnScreenController::screenState(TunnelStage stage, bool busy, bool hasConfig)
{
    const bool connected = stage == TunnelStage::Connected;
    const bool onTheWay = stage == TunnelStage::Connecting || stage == TunnelStage::Authenticating;
    ScreenState state{};
    state.loadingOnly = busy && !hasConfig;
    state.powerEnabled = (!busy && !onTheWay) || connected;
    state.powerShowsProgress = busy && !connected;
    state.ringsShown = isActiveStage(stage);
    return state;
}

QString VpnScreenController::downloadText() const
{
    return isConnected() ? formatMbps(m_downloadRate) : QString::fromUtf16(kNoValue);
}

QString VpnScreenController::uploadText() const
{
    return isConnected() ? formatMbps(m_uploadRate) : QString::fromUtf16(kNoValue);
}

std::optional<ServerInfo> VpnScreenController::selectedServer() const
{
    if (!m_selectedServerId)
        return std::nullopt;
    for (const ServerInfo &server : m_servers) {
        if (server.id == *m_selectedServerId)
            return server;
    }
    return std::nullopt;
}

QString VpnScreenController::serverName() const
{
    const auto server = selectedServer();
    return server ? server->displayName() : QStringLiteral("mongolia");
}

QString VpnScreenController::serverCountryName() const
{
    const auto server = selectedServer();
    return server ? server->name : QStringLiteral("mongolia-1");
}

QString VpnScreenController::serverFlag() const
{
    return ServerCountry::flagEmojiForServer(serverCountryName());
}

QString VpnScreenController::addressLine() const
{
    // An empty text from the backend counts as none: a blank line tells the user nothing.
    if (m_clientIp && !m_clientIp->isEmpty())
        return *m_clientIp;
    if (m_endpoint && !m_endpoint->isEmpty())
        return *m_endpoint;
    return QString::fromUtf16(kNoValue);
}

QString VpnScreenController::email() const
{
    if (!m_services.auth)
        return {};
    const auto &session = m_services.auth->session();
    return session ? session->email : QString();
}

bool VpnScreenController::sessionMonitorWatching() const
{
    return m_sessionMonitor && m_sessionMonitor->isWatching();
}

QString VpnScreenController::formatDuration(qint64 micros)
{
    // A clock set back while connected would give a negative span; it reads as zero.
    const qint64 seconds = std::max<qint64>(micros, 0) / 1000000;
    return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
            .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString VpnScreenController::formatMbps(double bytesPerSecond)
{
    return QString::number(bytesPerSecond * 8 / 1000000, 'f', 2) + QStringLiteral(" Mbps");
}

double VpnScreenController::trafficDouble(const QVariant &value)
{
    double number = 0;
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        number = value.toDouble();
        break;
    default: {
        bool ok = false;
        number = value.toString().trimmed().toDouble(&ok);
        if (!ok)
            number = 0;
    }
    }
    // A rate that is no finite number would print as "nan Mbps".
    return std::isfinite(number) ? number : 0;
}

double VpnScreenController::trafficRate(const QVariant &value)
{
    // A value near the largest double becomes infinite here and would print as "inf Mbps".
    const double rate = trafficDouble(value) * 1024;
    return std::isfinite(rate) ? rate : 0;
}

// --- state changes ----------------------------------------------------------------------

void VpnScreenController::setBusy(bool busy)
{
    if (m_busy != busy) {
        m_busy = busy;
        emit busyChanged();
    }
}

void VpnScreenController::setError(std::optional<QString> error)
{
    if (m_error != error) {
        m_error = std::move(error);
        emit errorChanged();
    }
}

void VpnScreenController::presentError(const std::exception_ptr &error, bool alsoNotice)
{
    const ErrorPresenter presenter(m_services.uiHost, m_services.webSiteUrl);
    presenter.setApiError([this](QString message) { setError(std::move(message)); }, error);
    if (alsoNotice && m_error)
        m_services.uiHost->showNotice(*m_error);
}

std::optional<QString> VpnScreenController::token() const
{
    const auto &session = m_services.auth->session();
    if (!session || session->token.isEmpty())
        return std::nullopt;
    return session->token;
}

void VpnScreenController::signOut()
{
    if (std::exchange(m_signedOut, true))
        return;
    if (m_services.onLogout)
        m_services.onLogout();
}

void VpnScreenController::setWindowVisible(bool visible)
{
    if (m_windowVisible == visible)
        return;
    m_windowVisible = visible;
    emit windowVisibleChanged();
    emit pulseChanged();
    if (!m_durationRunning)
        return;
    if (visible) {
        // Back from the true time: the clock is never counted in ticks.
        onDurationTick();
        m_durationTicker = m_services.clock->every(1s, [this] { onDurationTick(); });
        emit trafficChanged();
    } else {
        m_durationTicker.reset();
    }
}

// --- operations -------------------------------------------------------------------------

QCoro::Task<> VpnScreenController::init()
{
    QPointer<VpnScreenController> self(this);
    VpnService *vpn = m_services.vpn;
    setBusy(true);
    try {
        co_await vpn->initialize();
        if (!self)
            co_return;
        // A tunnel that is already up: watch it at once; the label follows the next stage.
        // (A report that arrived while the service initialised has started both already.)
        if (vpn->currentStage() == TunnelStage::Connected && m_stage != TunnelStage::Connected) {
            startSessionMonitor();
            startTrafficMonitor();
        }
        co_await loadServers();
        if (!self)
            co_return;
        co_await tryRefreshConfig();
        if (!self)
            co_return;
    } catch (...) {
        if (!self)
            co_return;
        presentError(std::current_exception(), false);
    }
    setBusy(false);
}

void VpnScreenController::reload()
{
    runDetached(reloadTask());
}

QCoro::Task<> VpnScreenController::reloadTask()
{
    QPointer<VpnScreenController> self(this);
    setBusy(true);
    setError(std::nullopt);
    try {
        co_await loadServers();
        if (!self)
            co_return;
        co_await tryRefreshConfig();
        if (!self)
            co_return;
    } catch (...) {
        if (!self)
            co_return;
        presentError(std::current_exception(), false);
    }
    setBusy(false);
}

QCoro::Task<> VpnScreenController::loadServers()
{
    const auto bearer = token();
    if (!bearer) {
        signOut();
        co_return;
    }
    QPointer<VpnScreenController> self(this);
    QList<ServerInfo> servers = co_await m_services.api->fetchServers(*bearer);
    if (!self)
        co_return;
    m_servers = std::move(servers);
    pickRandomServer();
    emit serversChanged();
}

void VpnScreenController::pickRandomServer()
{
    if (m_servers.isEmpty()) {
        m_selectedServerId.reset();
        return;
    }
    // A fresh generator each time, seeded from the system.
    QRandomGenerator generator(QRandomGenerator::system()->generate());
    m_selectedServerId = m_servers[generator.bounded(qsizetype(m_servers.size()))].id;
}

QCoro::Task<> VpnScreenController::tryRefreshConfig()
{
    try {
        co_await refreshConfig();
    } catch (const ApiException &e) {
        // No free device slot: nothing to say now; the next connect leads to the limit flow.
        if (e.statusCode() != 403)
            throw;
    }
}

QCoro::Task<> VpnScreenController::refreshConfig()
{
    const auto bearer = token();
    if (!bearer) {
        signOut();
        co_return;
    }
    const std::optional<qint64> serverId = m_selectedServerId; // read once, before the request
    const QString emailAtStart = email();
    QPointer<VpnScreenController> self(this);
    VpnService *vpn = m_services.vpn;
    const ServerVpnConfig reply = co_await m_services.api->fetchVpnConfig(*bearer, serverId);
    if (!self)
        co_return;
    const QString sessionEmail = m_services.auth->session() ? email() : emailAtStart;
    const VpnConfig config = ConfigParser::parse(reply.config, QStringLiteral("VPN (") + sessionEmail + u')');
    co_await vpn->saveConfig(config);
    if (!self)
        co_return;
    m_config = config;
    m_clientIp = reply.clientIp;
    m_endpoint = reply.endpoint;
    emit configChanged();
    emit busyChanged(); // loadingOnly depends on the configuration too
    setError(std::nullopt);
}

std::function<QCoro::Task<>()> VpnScreenController::refreshCallback()
{
    QPointer<VpnScreenController> self(this);
    return [self]() -> QCoro::Task<> { return self ? self->refreshConfig() : nothing(); };
}

void VpnScreenController::toggleConnection()
{
    if (!powerEnabled())
        return;
    runDetached(toggleConnectionTask());
}

QCoro::Task<> VpnScreenController::toggleConnectionTask()
{
    if (m_stage == TunnelStage::Connected)
        co_await disconnectTunnel();
    else
        co_await connectTunnel();
}

QCoro::Task<> VpnScreenController::connectTunnel()
{
    QPointer<VpnScreenController> self(this);
    VpnService *vpn = m_services.vpn;
    setBusy(true);
    setError(std::nullopt);
    bool deviceLimit = false;
    try {
        co_await refreshConfig();
        if (!self)
            co_return;
        if (!m_config) {
            setError(QString::fromUtf16(kSubscriptionRequired));
        } else {
            co_await vpn->connect(*m_config);
            if (!self)
                co_return;
        }
    } catch (...) {
        if (!self)
            co_return;
        if (statusOf(std::current_exception()) == 403) {
            // The backend refuses one more device: the limit flow, with the button free.
            setBusy(false);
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
    setBusy(false);
}

QCoro::Task<> VpnScreenController::deviceLimitTask()
{
    if (DeviceFlows *flows = m_services.deviceFlows)
        co_await flows->runDeviceLimitRecovery(refreshCallback(), QPointer<QObject>(this));
}

QCoro::Task<> VpnScreenController::disconnectTunnel()
{
    QPointer<VpnScreenController> self(this);
    setBusy(true);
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
        setBusy(false);
}

void VpnScreenController::showServerPicker()
{
    if (m_servers.isEmpty())
        return;
    runDetached(pickServerTask());
}

QCoro::Task<> VpnScreenController::pickServerTask()
{
    QPointer<VpnScreenController> self(this);
    const std::optional<qint64> chosen = co_await m_services.uiHost->pickServer(m_servers, m_selectedServerId);
    if (!self || !chosen)
        co_return;
    co_await switchServer(*chosen);
}

QCoro::Task<> VpnScreenController::switchServer(qint64 serverId)
{
    if (m_selectedServerId == serverId)
        co_return;
    QPointer<VpnScreenController> self(this);
    VpnService *vpn = m_services.vpn;
    const bool wasActive = isActive();
    m_selectedServerId = serverId;
    emit serversChanged();
    setBusy(true);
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
            co_await vpn->connect(*m_config);
            if (!self)
                co_return;
        }
    } catch (...) {
        if (!self)
            co_return;
        // No device slot: dropped here; the limit flow starts only from the power button.
        if (statusOf(std::current_exception()) != 403)
            presentError(std::current_exception(), false);
    }
    setBusy(false);
}

void VpnScreenController::openMenu()
{
    runDetached(menuTask());
}

QCoro::Task<> VpnScreenController::menuTask()
{
    QPointer<VpnScreenController> self(this);
    // The sheet is built now: what it allows is fixed until it is opened again.
    const UiHost::MenuChoice choice = co_await m_services.uiHost->showMenu(email(), !m_busy);
    if (!self)
        co_return;
    switch (choice) {
    case UiHost::MenuChoice::Devices:
        showDevices();
        break;
    case UiHost::MenuChoice::Reload:
        reload();
        break;
    case UiHost::MenuChoice::Logout:
        logout();
        break;
    case UiHost::MenuChoice::Dismissed:
        break;
    }
}

void VpnScreenController::showDevices()
{
    runDetached(devicesTask());
}

QCoro::Task<> VpnScreenController::devicesTask()
{
    if (DeviceFlows *flows = m_services.deviceFlows)
        co_await flows->showDevicesSheet(refreshCallback(), QPointer<QObject>(this));
}

void VpnScreenController::logout()
{
    runDetached(logoutTask());
}

QCoro::Task<> VpnScreenController::logoutTask()
{
    // No busy flag, no redraw: the screen is about to go. A failing step ends it silently.
    VpnService *vpn = m_services.vpn;
    AuthService *auth = m_services.auth;
    const std::function<void()> onLogout = m_services.onLogout;
    emit stopRequested();
    co_await vpn->disconnect();
    co_await vpn->clearConfig();
    co_await auth->logout();
    if (onLogout)
        onLogout();
}

// --- stages, clock, traffic, device monitor ---------------------------------------------

void VpnScreenController::onStageChanged(TunnelStage stage)
{
    m_stage = stage;
    emit stageChanged();
    emit busyChanged(); // the power button's state follows the stage as well
    if (stage == TunnelStage::Connected) {
        startup_marks::reach("connected");
        // The controller is back and the tunnel with it: what was said while it was away
        // (its loss, a tap it could not take) is no longer true.
        if (std::exchange(m_controllerLost, false))
            setError(std::nullopt);
        if (!m_connectedAt)
            m_connectedAt = m_services.clock->now();
        startDurationTimer();
        startTrafficMonitor();
        startSessionMonitor();
        setPulseRunning(true);
    } else {
        m_connectedAt.reset();
        m_elapsedMicros = 0;
        stopDurationTimer();
        stopTrafficMonitor();
        stopSessionMonitor();
        setPulseRunning(stage != TunnelStage::Disconnected);
    }
    emit elapsedChanged();
    emit trafficChanged();
}

void VpnScreenController::setPulseRunning(bool running)
{
    if (m_pulseRunning != running) {
        m_pulseRunning = running;
        emit pulseChanged();
    }
}

void VpnScreenController::startDurationTimer()
{
    m_durationTicker.reset();
    m_durationRunning = true;
    if (m_windowVisible)
        m_durationTicker = m_services.clock->every(1s, [this] { onDurationTick(); });
}

void VpnScreenController::stopDurationTimer()
{
    m_durationTicker.reset();
    m_durationRunning = false;
}

void VpnScreenController::onDurationTick()
{
    if (!m_connectedAt)
        return;
    m_elapsedMicros = m_services.clock->now().toEpochMicros() - m_connectedAt->toEpochMicros();
    emit elapsedChanged();
    // The stored rates show with this redraw too.
    emit trafficChanged();
}

void VpnScreenController::startTrafficMonitor()
{
    QObject::disconnect(m_trafficSubscription);
    m_lastTrafficRefresh.reset();
    m_downloadRate = 0;
    m_uploadRate = 0;
    m_trafficSubscription = connect(m_services.vpn, &VpnService::trafficSnapshot, this,
                                    &VpnScreenController::onTrafficData);
}

void VpnScreenController::stopTrafficMonitor()
{
    QObject::disconnect(m_trafficSubscription);
    m_trafficSubscription = {};
    m_lastTrafficRefresh.reset();
    m_downloadRate = 0;
    m_uploadRate = 0;
}

void VpnScreenController::onTrafficData(const QVariantMap &snapshot)
{
    m_downloadRate = trafficRate(snapshot.value(QStringLiteral("downloadSpeed")));
    m_uploadRate = trafficRate(snapshot.value(QStringLiteral("uploadSpeed")));
    const DateTime now = m_services.clock->now();
    const qint64 since = m_lastTrafficRefresh ? now.toEpochMicros() - m_lastTrafficRefresh->toEpochMicros() : 0;
    if (m_lastTrafficRefresh && since < std::chrono::microseconds(kTrafficRefresh).count())
        return;
    m_lastTrafficRefresh = now;
    if (m_windowVisible)
        emit trafficChanged();
}

void VpnScreenController::startSessionMonitor()
{
    if (const auto bearer = token())
        m_sessionMonitor->start(*bearer);
}

void VpnScreenController::stopSessionMonitor()
{
    if (m_sessionMonitor)
        m_sessionMonitor->stop();
}

void VpnScreenController::onControllerLost(const QString &message)
{
    m_controllerLost = true;
    setError(message);
    m_services.uiHost->showNotice(message);
    emit tunnelCut(message);
}

void VpnScreenController::onDeviceSessionEnded(DeviceSessionEndReason reason)
{
    const QString message = QString::fromUtf16(reason == DeviceSessionEndReason::Revoked ? kDeviceRemoved : kTunnelLost);
    setError(message);
    m_services.uiHost->showNotice(message);
    emit tunnelCut(message);
}

} // namespace tirvo
