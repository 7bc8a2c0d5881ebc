#include "tunneld/core/tunnel_watch.h"

#include "common/run_detached.h"

#include <QDateTime>

#include <algorithm>
#include <cstdio>

namespace tirvo::tunneld {

namespace {

constexpr int kHandshakeWatchMs = 10;      // while the first handshake is awaited
constexpr qint64 kHandshakeWatchForMs = 10000;
constexpr int kSlowHandshakeWatchMs = 100; // a server that has not answered for a while
// Often enough that an engine that stops answering is reported within a second.
constexpr int kConnectedPollMs = 500;
constexpr int kRetryReadMs = 100;
constexpr int kLostAfterFailedReads = 3;

} // namespace

TunnelWatch::TunnelWatch(TunnelPlatform &platform, OperationLock &lock, const QElapsedTimer &sinceRequest,
                         qint64 staleAfterSeconds, QObject *parent)
    : QObject(parent), m_platform(platform), m_lock(lock), m_sinceRequest(sinceRequest),
      m_staleAfterSeconds(staleAfterSeconds)
{
    m_clock.start();
    m_pollTimer.setSingleShot(true);
    connect(&m_pollTimer, &QTimer::timeout, this, &TunnelWatch::poll);
}

QCoro::Task<> TunnelWatch::begin(TunnelLink *link, QByteArray peerKey)
{
    QPointer<TunnelWatch> self(this);
    m_gap = {};
    m_lastPollBootMs = 0;
    m_failedReads = 0;
    m_way = co_await link->followNetwork();
    if (!self)
        co_return;
    m_link = link;
    m_peerKey = std::move(peerKey);
    m_traffic.reset();
    // The keepalive went out as the link came up; its handshake may be in already.
    schedulePoll(0);
}

void TunnelWatch::end()
{
    m_pollTimer.stop();
    m_link = nullptr;
    m_failedReads = 0;
    m_gap = {};
    m_lastPollBootMs = 0;
    m_way = {};
}

void TunnelWatch::pause()
{
    m_pollTimer.stop();
}

void TunnelWatch::resume()
{
    schedulePoll(0);
}

void TunnelWatch::setStage(TunnelStage stage)
{
    if (stage == TunnelStage::Connecting)
        m_connecting.start();
    m_stage = stage;
}

std::optional<TunnelStage> TunnelWatch::stageAfterPoll(TunnelStage current, qint64 now, qint64 handshake,
                                                       qint64 staleAfter)
{
    // WireGuard renews a session every two minutes while it carries traffic (our keepalive
    // makes sure it does); past three minutes without a handshake the tunnel is stale.
    if (handshake <= 0)
        return std::nullopt;
    const bool stale = now - handshake > staleAfter;
    if (stale && current == TunnelStage::Connected)
        return TunnelStage::Reconnect;
    if (!stale && current != TunnelStage::Connected)
        return TunnelStage::Connected;
    return std::nullopt;
}

int TunnelWatch::pollDelayMs(TunnelStage stage, qint64 connectingForMs)
{
    if (stage == TunnelStage::Connected || stage == TunnelStage::Reconnect)
        return kConnectedPollMs;
    return connectingForMs < kHandshakeWatchForMs ? kHandshakeWatchMs : kSlowHandshakeWatchMs;
}

qint64 TunnelWatch::renewAfterMs(int renewals)
{
    return std::min<qint64>(qint64(1000) << std::clamp(renewals - 1, 0, 4), 15000);
}

void TunnelWatch::schedulePoll(int delayMs)
{
    if (m_link)
        m_pollTimer.start(delayMs);
}

void TunnelWatch::poll()
{
    // Asleep or stopped for a while: the network may have changed with nobody told (the
    // kernel's queue of announcements has a bottom), and the session may have gone stale.
    const qint64 bootNow = m_platform.bootClockMs();
    const qint64 pausedMs = m_lastPollBootMs > 0 ? bootNow - m_lastPollBootMs : 0;
    m_lastPollBootMs = bootNow;
    if (pausedMs > kPausedAfterMs && m_link) {
        std::fprintf(stderr, "tirvo-tunneld: %s was paused for %lld s; looking at the network again\n",
                     qPrintable(m_link->interfaceName()), pausedMs / 1000);
        runDetached(followNetwork(true));
    }
    if (!m_link || m_lock.isHeld() || m_polling)
        return schedulePoll(pollDelayMs(m_stage, m_connecting.elapsed()));
    runDetached(pollEngine());
}

void TunnelWatch::onNetworkChanged()
{
    if (m_link && !m_followQueued) {
        m_followQueued = true;
        runDetached(followNetwork(false));
    }
}

QCoro::Task<> TunnelWatch::followNetwork(bool force)
{
    QPointer<TunnelWatch> self(this);
    const auto hold = co_await m_lock.acquire();
    if (!self)
        co_return;
    // Changes that come while this one looks queue the next look.
    if (!force)
        m_followQueued = false;
    TunnelLink *link = m_link;
    if (!link)
        co_return;
    const NetworkView way = co_await link->followNetwork();
    if (!self || m_link != link)
        co_return;
    if (way == m_way && !force)
        co_return;
    const bool changed = way != m_way;
    m_way = way;
    std::fprintf(stderr, "tirvo-tunneld: %s: %s (+%lld ms since the last request)\n", qPrintable(link->interfaceName()),
                 !way.reachable ? "no way to the endpoint now"
                         : changed ? "the way to the endpoint changed; asking for a fresh session"
                                   : "asking for a fresh session after the pause",
                 m_sinceRequest.isValid() ? m_sinceRequest.elapsed() : 0LL);
    beginGap(way.reachable);
    if (way.reachable) {
        m_gap.renewed.start();
        ++m_gap.renewals;
        if (!co_await link->renewSession() && self)
            std::fprintf(stderr, "tirvo-tunneld: %s: a fresh session could not be asked for\n",
                         qPrintable(link->interfaceName()));
        if (!self)
            co_return;
    }
    schedulePoll(0);
}

void TunnelWatch::beginGap(bool reachable)
{
    // A handshake counts from the latest change on, and the grace before Reconnect shows
    // with it.
    m_gap.active = true;
    m_gap.reachable = reachable;
    m_gap.sinceMs = QDateTime::currentMSecsSinceEpoch();
    m_gap.timer.start();
    m_gap.renewals = 0;
}

QCoro::Task<> TunnelWatch::renewSession()
{
    QPointer<TunnelWatch> self(this);
    const auto hold = co_await m_lock.acquire();
    if (!self || !m_link)
        co_return;
    m_gap.renewed.start();
    ++m_gap.renewals;
    co_await m_link->renewSession();
}

QCoro::Task<> TunnelWatch::pollEngine()
{
    // Asked of the engine directly, a socket or netlink exchange with a deadline; the loop
    // serves other clients meanwhile.
    QPointer<TunnelWatch> self(this);
    TunnelLink *link = m_link;
    m_polling = true;
    const auto peers = co_await link->readPeers();
    if (!self)
        co_return;
    m_polling = false;
    if (m_link != link)
        co_return; // taken down, or replaced, while it was asked
    if (!peers) {
        // An engine that no longer answers (gone, stopped, stuck) no longer carries traffic:
        // not connected at once, lost when it stays silent.
        ++m_failedReads;
        if (!link->linkExists() || m_failedReads >= kLostAfterFailedReads) {
            emit lost();
            co_return;
        }
        if (m_stage == TunnelStage::Connected)
            emit looked(TunnelStage::Reconnect, false);
        co_return schedulePoll(kRetryReadMs);
    }
    m_failedReads = 0;
    const PeerState *peer = nullptr;
    for (const PeerState &candidate : *peers) {
        if (candidate.publicKey == m_peerKey)
            peer = &candidate;
    }
    if (peer) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 handshake = peer->lastHandshake;
        const bool fresh = handshake > 0 && now - handshake <= m_staleAfterSeconds;
        if (m_gap.active && handshake > 0 && peer->lastHandshakeMs() >= m_gap.sinceMs) {
            m_gap.active = false;
            std::fprintf(stderr, "tirvo-tunneld: %s has a fresh handshake on the new way\n",
                         qPrintable(link->interfaceName()));
        }
        std::optional<TunnelStage> next;
        if (!m_gap.active) {
            next = stageAfterPoll(m_stage, now, handshake, m_staleAfterSeconds);
        } else if (m_stage == TunnelStage::Connected
                   && (!fresh || m_gap.timer.elapsed() >= (m_gap.reachable ? kHandshakeGraceMs : kNoWayGraceMs))) {
            next = TunnelStage::Reconnect;
        }
        // Handshakes lost past the limit: a drop nobody asked for. A fresh session is asked
        // for at once where there is a way to the endpoint.
        const bool handshakesLost = next.value_or(m_stage) == TunnelStage::Reconnect && !fresh;
        if (handshakesLost && !m_gap.active) {
            beginGap(m_way.reachable);
            if (m_gap.reachable)
                runDetached(renewSession());
        }
        emit looked(next, handshakesLost);
        if (!self || m_link != link)
            co_return;
        if (!next && m_gap.active && m_gap.reachable && m_gap.renewed.isValid()
            && m_gap.renewed.elapsed() >= renewAfterMs(m_gap.renewals))
            runDetached(renewSession());
        if (const auto speeds = m_traffic.add(peer->rxBytes, peer->txBytes, m_clock.elapsed()))
            emit traffic(*speeds);
    }
    schedulePoll(pollDelayMs(m_stage, m_connecting.elapsed()));
}

} // namespace tirvo::tunneld
