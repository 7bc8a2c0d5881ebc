/*
 * Measures round trips to the listed servers and hands the figures to the list model. A replaced
 * list, the picker opening and the ticker all go through measureNow(), which starts a detached
 * round or, while one runs, leaves a mark for one more. A round takes its hosts from nextHosts(),
 * awaits the probe, stores the figures and then honours the mark.
 */
#include "app/session/latency_meter.h"

#include "common/run_detached.h"

#include <QPointer>

#include <algorithm>
#include <exception>

namespace tirvo {

LatencyMeter::LatencyMeter(ServerListModel *servers, LatencyProbe *probe, Clock *clock,
                           TunnelBypass tunnelBypass, QObject *parent)
    : QObject(parent),
      m_servers(servers),
      m_probe(probe),
      m_clock(clock),
      m_tunnelBypass(std::move(tunnelBypass))
{
    connect(m_servers, &ServerListModel::listReplaced, this, [this] {
        m_next = 0;
        measureNow();
    });
}

LatencyMeter::~LatencyMeter() = default;

void LatencyMeter::setWatching(bool watching)
{
    if (watching == this->watching())
        return;
    if (!watching) {
        m_ticker.reset();
        // Only the ticker stops; a round already under way still finishes and stores its figures.
        return;
    }
    m_ticker = m_clock->every(kRoundEvery, [this] { measureNow(); });
    measureNow();
}

void LatencyMeter::measureNow()
{
    if (!m_probe)
        return;
    if (m_measuring) {
        m_again = true;
        return;
    }
    runDetached(round());
}

QStringList LatencyMeter::nextHosts()
{
    const QStringList listed = m_servers->latencyHosts();
    const qsizetype limit = std::max<qsizetype>(1, m_probe->hostLimit());
    if (listed.size() <= limit) {
        m_next = 0;
        return listed;
    }
    QStringList part;
    part.reserve(limit);
    const qsizetype from = m_next % listed.size();
    for (qsizetype i = 0; i < limit; ++i)
        part.append(listed[(from + i) % listed.size()]);
    // With five hosts and a limit of two, the rounds take 0 and 1, then 2 and 3, then 4 and 0. The
    // place moves on before anything is measured, so a failed part waits for its next turn.
    m_next = (from + limit) % listed.size();
    return part;
}

QCoro::Task<> LatencyMeter::round()
{
    if (m_measuring || !m_probe)
        co_return;
    const QStringList hosts = nextHosts();
    if (hosts.isEmpty())
        co_return;
    QPointer<LatencyMeter> self(this);
    m_measuring = true;
    // Asked before the wait, so the marks describe the tunnel as the round began.
    const std::optional<QStringList> bypassing = m_tunnelBypass ? m_tunnelBypass() : std::nullopt;
    QList<std::optional<double>> figures;
    bool measured = true;
    std::exception_ptr fault;
    try {
        figures = co_await m_probe->measure(hosts);
    } catch (const LatencyProbe::Unavailable &) {
        measured = false; // nothing measured this time: the figures known stay
    } catch (...) {
        measured = false;
        fault = std::current_exception(); // told once the next round may run
    }
    if (!self)
        co_return;
    m_measuring = false;
    ++m_rounds;
    if (measured) {
        QHash<QString, ServerListModel::Latency> byHost;
        for (qsizetype i = 0; i < hosts.size(); ++i) {
            ServerListModel::Latency figure;
            // Figures match hosts by position; a short answer leaves the remaining hosts without
            // one.
            figure.milliseconds = i < figures.size() ? figures[i] : std::nullopt;
            figure.throughTunnel = bypassing && !bypassing->contains(hosts[i]);
            byHost.insert(hosts[i], figure);
        }
        m_servers->setLatencies(byHost);
    }
    emit roundFinished();
    if (std::exchange(m_again, false))
        measureNow();
    if (fault)
        std::rethrow_exception(fault);
}

} // namespace tirvo
