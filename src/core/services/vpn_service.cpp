/*
 * Drives one tunnel controller through coroutines, with the secure store holding what must outlast
 * a run. Starting a tunnel goes through initialising, saving the configuration, looking up hosts,
 * patching the routes and then the controller's start; stages come back by signal through onStage,
 * which the stopping wait also listens to. The coroutines overlap on one object, so flags, a save
 * counter and a cached address list are tested again after a suspension instead of being trusted
 * across it.
 */
#include "core/services/vpn_service.h"

#include "core/services/clock.h"
#include "core/services/secure_store.h"
#include "core/utils/delete_later.h"
#include "core/utils/latch.h"
#include "core/utils/route_split.h"

#include <QCoro/QCoroSignal>
#include <QHostAddress>
#include <QPointer>
#include <QUrl>

#include <memory>

namespace tirvo {

namespace {

using namespace std::chrono_literals;

constexpr auto kInterfaceName = "wg0";
// Counts from the moment the controller's stop has completed, not from the call, so after that the
// wait lasts at most 6000 + 400 = 6400 ms.
constexpr auto kStopLimit = 6000ms;
constexpr auto kSettlePause = 400ms;

} // namespace

// Nothing is asked of the controller or the store here. Both the store and the clock are plain
// pointers that this class never deletes, so they must outlive it.
VpnService::VpnService(SecureStore *store, Clock *clock, ControllerProvider controller,
                       QString backendUrl, QString providerBundleIdentifier, QObject *parent)
    : QObject(parent),
      m_store(store),
      m_clock(clock),
      m_provider(std::move(controller)),
      m_backendUrl(std::move(backendUrl)),
      m_providerBundleIdentifier(std::move(providerBundleIdentifier)),
      m_resolver(&RouteSplit::resolveIPv4)
{
}

TunnelController *VpnService::wg()
{
    if (!m_controller)
        m_controller = m_provider();
    return m_controller;
}

void VpnService::onStage(TunnelStage stage)
{
    m_currentStage = stage;
    emit stageChanged(stage);
}

QCoro::Task<> VpnService::initialize(QString vpnName)
{
    // A loop, because one signal wakes all waiters in turn: after a failed attempt the first to
    // resume starts its own and sets the flag again, and the next must go back to waiting.
    while (m_initializing) {
        co_await qCoro(this, &VpnService::initializeSettled);
    }
    if (m_initialized)
        co_return;

    m_initializing = true;
    // Listen before asking: a controller tells a newcomer the present stage (a tunnel that
    // outlived the last run) while its initialise is still under way, and that report must
    // reach currentStage. Subscribed once, also when this attempt fails.
    TunnelController *controller = wg();
    // The stage handle stands for all four connections made here. After dispose none is made,
    // though the initialise itself still runs to its end.
    if (!m_disposed && !m_stageSubscription) {
        m_stageSubscription = QObject::connect(controller, &TunnelController::stageChanged, this,
                                               &VpnService::onStage);
        m_lostSubscription = QObject::connect(controller, &TunnelController::controllerLost, this,
                                              &VpnService::controllerLost);
        m_backSubscription = QObject::connect(controller, &TunnelController::controllerBack, this,
                                              &VpnService::controllerBack);
        m_blockingSubscription = QObject::connect(controller, &TunnelController::blockingChanged, this,
                                                  &VpnService::blockingChanged);
    }
    try {
        co_await controller->initialize(QString::fromLatin1(kInterfaceName), vpnName);
    } catch (...) {
        // Cleared before the signal, since waiters resume inside the emission and test the flag at
        // once.
        m_initializing = false;
        emit initializeSettled();
        throw;
    }
    // Tested again because dispose may have run while the controller was initialising. Traffic is
    // connected only after success, unlike the stages above.
    if (!m_disposed) {
        QObject::disconnect(m_trafficSubscription);
        QObject::disconnect(m_trafficErrorSubscription);
        m_trafficSubscription = QObject::connect(m_controller, &TunnelController::trafficSnapshot,
                                                 this, &VpnService::trafficSnapshot);
        m_trafficErrorSubscription = QObject::connect(m_controller, &TunnelController::trafficFailed,
                                                      this, &VpnService::trafficError);
    }
    m_initialized = true;
    m_initializing = false;
    emit initializeSettled();
}

QString VpnService::endpointHost(const QString &endpoint)
{
    // The last colon must have text before it: "host:51820" gives "host", while ":51820" comes
    // back whole.
    const qsizetype colon = endpoint.lastIndexOf(u':');
    return colon > 0 ? endpoint.left(colon) : endpoint;
}

QStringList VpnService::hostsToExclude(const QString &backendUrl, const QString &serverAddress)
{
    QStringList hosts;
    const QString backendHost = QUrl(backendUrl).host();
    if (!backendHost.isEmpty())
        hosts.append(backendHost);
    const QString endpoint = endpointHost(serverAddress);
    if (!endpoint.isEmpty() && !hosts.contains(endpoint))
        hosts.append(endpoint);
    return hosts;
}

QCoro::Task<> VpnService::connect(VpnConfig config)
{
    // The order matters: a failed initialise leaves the store untouched, and a failed save means
    // no tunnel is started. The store gets the configuration as given; the route changes below go
    // only to the controller.
    co_await initialize(config.name);
    co_await saveConfig(config);

    // The route split, with the backend's last known addresses where its name cannot be
    // looked up now (the kill switch drops name queries while it blocks).
    QString text = config.wgQuickConfig;
    // The backend host is worked out the same way as in hostsToExclude, so it matches its entry in
    // the list exactly. When the endpoint has the same host there is one entry, and it is treated
    // as the backend's.
    const QStringList hosts = hostsToExclude(m_backendUrl, config.serverAddress);
    const QString backendHost = QUrl(m_backendUrl).host();
    QPointer<VpnService> self(this);
    // The results are read by index below, so there must be one list per host in the same order,
    // with an empty list for a failed lookup.
    const QList<QStringList> resolved = co_await RouteSplit::resolveEach(hosts, m_resolver);
    if (!self)
        co_return;
    QStringList addresses;
    for (qsizetype i = 0; i < hosts.size(); ++i) {
        QStringList found = resolved[i];
        if (hosts[i] == backendHost) {
            // A fresh answer replaces the remembered addresses and an empty one falls back to
            // them. The endpoint's host has no such fallback and then adds nothing.
            if (!found.isEmpty())
                co_await rememberBackendAddresses(found);
            else
                found = co_await backendAddresses();
        }
        addresses += found;
    }
    if (!addresses.isEmpty())
        text = RouteSplit::patchConfigExcludingIPs(text, addresses);

    TunnelController *controller = wg();
    // Handed over just before the start, so a setting changed while a tunnel is up waits for the
    // next connect.
    controller->setKillSwitch(m_killSwitch);
    const bool accepted = co_await controller->start(config.serverAddress, text, m_providerBundleIdentifier);
    if (!accepted)
        throw StateError(QStringLiteral("VPN could not start."));
}

QCoro::Task<QStringList> VpnService::backendAddresses()
{
    // No value means the store was not read yet; an empty list means none are known. A failed read
    // also ends as an empty list, so the store is not read again.
    if (!m_backendAddresses) {
        QPointer<VpnService> self(this);
        std::optional<QString> stored;
        try {
            stored = co_await m_store->read(QString::fromLatin1(kBackendAddressesKey));
        } catch (const std::exception &) {
            // A store that cannot be read knows none.
        }
        if (!self)
            co_return QStringList();
        QStringList addresses;
        const QStringList kept = stored.value_or(QString()).split(u',', Qt::SkipEmptyParts);
        for (const QString &address : kept) {
            // Only what a lookup could have given: the store is outside input too.
            if (QHostAddress(address).protocol() == QAbstractSocket::IPv4Protocol)
                addresses.append(address);
        }
        m_backendAddresses = addresses;
    }
    // A copy: QCoro 0.8 moves from an lvalue that is co_returned.
    QStringList addresses = *m_backendAddresses;
    co_return addresses;
}

QCoro::Task<> VpnService::rememberBackendAddresses(QStringList addresses)
{
    // An unread cache equals no list, so the first lookup is written. The comparison minds order:
    // the same addresses in another order are written again.
    if (m_backendAddresses == addresses)
        co_return;
    m_backendAddresses = addresses;
    try {
        co_await m_store->write(QString::fromLatin1(kBackendAddressesKey), addresses.join(u','));
    } catch (const std::exception &) {
        // Kept for this run; a connect is not refused for it.
    }
}

QCoro::Task<> VpnService::saveConfig(VpnConfig config)
{
    const std::pair<QString, QString> entries{config.wgQuickConfig, config.name};
    if (m_savedConfig == entries)
        co_return;
    // Unknown from each write on until the last of the saves that overlap ends: a failure
    // halfway, or another save's write in between, leaves the store unlike either.
    QPointer<VpnService> self(this);
    // If a second save begins while the first is writing, the first holds 1 and the counter stands
    // at 2, so the first records nothing and only the second may.
    const quint64 save = ++m_saves;
    m_savedConfig.reset();
    co_await m_store->write(QString::fromLatin1(kConfigKey), entries.first);
    if (!self)
        co_return;
    // Reset again, since an overlapping save may have recorded its pair during the first write,
    // and the next write can make that record untrue.
    m_savedConfig.reset();
    co_await m_store->write(QString::fromLatin1(kNameKey), entries.second);
    if (self && save == m_saves)
        m_savedConfig = entries;
}

QCoro::Task<> VpnService::clearConfig()
{
    // Counted like a save, so one still writing cannot record its pair after the clear. With the
    // record gone, saving the same configuration again does write.
    ++m_saves;
    m_savedConfig.reset();
    co_await m_store->remove(QString::fromLatin1(kConfigKey));
    co_await m_store->remove(QString::fromLatin1(kNameKey));
    // An empty list rather than no value, so backendAddresses answers none without reading the
    // store.
    m_backendAddresses = QStringList();
    co_await m_store->remove(QString::fromLatin1(kBackendAddressesKey));
}

QCoro::Task<> VpnService::disconnect(bool keepBlocking)
{
    if (!m_initialized)
        co_return;
    co_await wg()->stop(keepBlocking);
}

QCoro::Task<> VpnService::reach()
{
    // Initialising is itself the attempt to reach the controller, so no separate one follows it.
    if (!m_initialized) {
        co_await initialize();
        co_return;
    }
    co_await wg()->reach();
}

QCoro::Task<> VpnService::disconnectAndWait()
{
    if (!m_initialized || m_currentStage == TunnelStage::Disconnected)
        co_return;

    const std::shared_ptr<Latch> down(new Latch, DeleteLater());
    // Connected before the stop is asked for, because Disconnected may arrive while stop is still
    // running. The latch keeps that, and the check after stop then skips waiting for a signal
    // already sent.
    const auto subscription = QObject::connect(this, &VpnService::stageChanged, down.get(),
                                               [latch = down.get()](TunnelStage stage) {
                                                   if (stage == TunnelStage::Disconnected)
                                                       latch->release();
                                               });
    try {
        co_await wg()->stop(false);
        if (!down->isReleased()) {
            // The limit goes with this wait, so no timer outlives it.
            Latch *latch = down.get();
            const auto limit = m_clock->after(kStopLimit, [latch] { latch->release(); });
            // Either the stage or the limit releases the latch, and the code after it does not
            // tell them apart.
            co_await qCoro(down.get(), &Latch::released);
        }
    } catch (...) {
        // A failing stop only ends the wait.
    }
    QObject::disconnect(subscription);
    // Reached after a clean stop, a timeout and a failed stop alike.
    co_await m_clock->wait(kSettlePause);
}

void VpnService::dispose()
{
    // Set first and never cleared, so an initialise still under way makes no new connections.
    // currentStage keeps its last value from here on.
    m_disposed = true;
    QObject::disconnect(m_stageSubscription);
    QObject::disconnect(m_lostSubscription);
    QObject::disconnect(m_backSubscription);
    QObject::disconnect(m_blockingSubscription);
    QObject::disconnect(m_trafficSubscription);
    QObject::disconnect(m_trafficErrorSubscription);
}

} // namespace tirvo
