/*
 * Stands between the main screen and the session's connection: it relays the connection's changes
 * as its own signals and passes the user's actions back. The view's path sets the root first, and
 * componentComplete() then takes the connection and window host from it; the other constructor
 * receives both directly and needs start(). The screen's values are computed from the connection
 * when read, so a missed signal would leave the view stale. The picker and the menu are coroutines
 * that wait for the host's answer and then act on the connection.
 */
#include "app/controllers/vpn_screen_controller.h"

#include "app/session/latency_meter.h"
#include "app/session/server_sort_model.h"

#include "common/run_detached.h"
#include "app/ui_host.h"

namespace tirvo {

VpnScreenController::VpnScreenController(QObject *parent) : QObject(parent) { }

VpnScreenController::VpnScreenController(ConnectionController *connection, UiHost *uiHost, QObject *parent)
    : QObject(parent), m_connection(connection), m_uiHost(uiHost)
{
}

VpnScreenController::~VpnScreenController() = default;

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
    m_connection = m_root->connection();
    m_uiHost = m_root->uiHost();
    emit connectionChanged();
    start();
    // The connection starts after the signals are linked, so changes it makes while starting reach
    // the screen.
    if (m_connection)
        m_connection->start();
}

void VpnScreenController::start()
{
    if (m_started || !m_connection)
        return;
    // Set once and never cleared, which keeps each signal from being linked twice.
    m_started = true;
    ConnectionController *connection = m_connection;
    // Visibility set before this point was only stored, so the clock is told of it now.
    connection->sessionClock()->setWindowVisible(m_windowVisible);
    connect(connection, &ConnectionController::stageChanged, this, &VpnScreenController::onStageChanged);
    connect(connection, &ConnectionController::stateChanged, this, &VpnScreenController::screenStateChanged);
    // A configuration change feeds two signals, because both the screen state and the address line
    // depend on it.
    connect(connection, &ConnectionController::configChanged, this, &VpnScreenController::screenStateChanged);
    connect(connection, &ConnectionController::configChanged, this, &VpnScreenController::addressChanged);
    connect(connection, &ConnectionController::errorChanged, this, &VpnScreenController::errorChanged);
    connect(connection, &ConnectionController::blockingChanged, this, &VpnScreenController::blockingChanged);
    // Losing the service shares the stage handler, since the label, the power button and the pulse
    // all take it into account.
    connect(connection, &ConnectionController::serviceLostChanged, this, &VpnScreenController::onStageChanged);
    // A new screen shows the pulse until the first stage says otherwise.
    setPulseRunning(true);
}

QString VpnScreenController::addressLine() const
{
    return m_connection ? m_connection->addressLine() : QStringLiteral("—");
}

QString VpnScreenController::email() const
{
    return m_connection ? m_connection->email() : QString();
}

void VpnScreenController::setWindowVisible(bool visible)
{
    if (m_windowVisible == visible)
        return;
    m_windowVisible = visible;
    emit windowVisibleChanged();
    // The paused state is derived from visibility, so it can change while the running flag stays
    // the same.
    emit pulseChanged();
    if (m_started && m_connection)
        m_connection->sessionClock()->setWindowVisible(visible);
}

void VpnScreenController::onStageChanged()
{
    emit stageChanged();
    emit screenStateChanged(); // the power button follows the stage as well
    // The pulse runs in any stage but Disconnected, yet a lost service stops it even if the last
    // known stage was Connected.
    setPulseRunning(stage() != TunnelStage::Disconnected && !serviceLost());
}

void VpnScreenController::setPulseRunning(bool running)
{
    if (m_pulseRunning != running) {
        m_pulseRunning = running;
        emit pulseChanged();
    }
}

void VpnScreenController::toggleConnection()
{
    // The power state is tested again here, so a call made while the button is disabled has no
    // effect.
    if (m_connection && powerEnabled())
        m_connection->toggleConnection();
}

void VpnScreenController::showServerPicker()
{
    if (m_connection && m_connection->serverList()->hasServers())
        runDetached(pickServerTask());
}

QCoro::Task<> VpnScreenController::pickServerTask()
{
    // The wait can outlast the session, so the connection is guarded and the meter and rows are
    // used again only if it survives.
    QPointer<ConnectionController> connection = m_connection;
    if (!connection)
        co_return;
    // Round trips are measured while the picker is open, and its rows stay where they are.
    LatencyMeter *meter = connection->latencyMeter();
    ServerSortModel *rows = connection->sortedServers();
    meter->setWatching(true);
    rows->setHeld(true);
    const std::optional<qint64> chosen = co_await m_uiHost->pickServer(rows);
    if (!connection)
        co_return;
    // Measuring and holding are undone before the choice is looked at, so a dismissed picker
    // releases them too.
    meter->setWatching(false);
    rows->setHeld(false);
    if (!chosen)
        co_return;
    co_await connection->switchServer(*chosen);
}

void VpnScreenController::stopBlocking()
{
    if (m_connection)
        m_connection->stopBlocking();
}

void VpnScreenController::openMenu()
{
    runDetached(menuTask());
}

QCoro::Task<> VpnScreenController::menuTask()
{
    QPointer<VpnScreenController> self(this);
    // The sheet is built now: what it allows is fixed until it is opened again.
    const UiHost::MenuChoice choice =
            co_await m_uiHost->showMenu(email(), !busy(), m_connection && m_connection->settings());
    // The screen itself is tested first, because m_connection may be read only while this object
    // exists.
    if (!self || !m_connection)
        co_return;
    switch (choice) {
    case UiHost::MenuChoice::Devices:
        m_connection->showDevices();
        break;
    case UiHost::MenuChoice::Reload:
        m_connection->reload();
        break;
    case UiHost::MenuChoice::Logout:
        m_connection->logout();
        break;
    case UiHost::MenuChoice::Settings:
        // Runs on its own, so the menu task ends without waiting for the settings sheet to close.
        runDetached(m_uiHost->showSettings(m_connection->settings()));
        break;
    case UiHost::MenuChoice::Dismissed:
        break;
    }
}

} // namespace tirvo
