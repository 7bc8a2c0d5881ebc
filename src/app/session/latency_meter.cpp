#include "app/session/latency_meter.h"

#include "app/run_detached.h"

#include <QPointer>

namespace tirvo {

LatencyMeter::LatencyMeter(ServerListModel *servers, LatencyProbe *probe, Clock *clock,
                           TunnelBypass tunnelBypass, QObject *parent)
    : QObject(parent),
      m_servers(servers),
      m_probe(probe),
      m_clock(clock),
      m_tunnelBypass(std::move(tunnelBypass))
{
    connect(m_servers, &ServerListModel::listReplaced, this, &LatencyMeter::measureNow);
}

LatencyMeter::~LatencyMeter() = default;

void LatencyMeter::setWatching(bool watching)
{
    if (watching == this->watching())
        return;
    if (!watching) {
        m_ticker.reset();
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

QCoro::Task<> LatencyMeter::round()
{
    if (m_measuring || !m_probe)
        co_return;
    const QStringList hosts = m_servers->latencyHosts(kHostLimit);
    if (hosts.isEmpty())
        co_return;
    QPointer<LatencyMeter> self(this);
    m_measuring = true;
    const std::optional<QStringList> bypassing = m_tunnelBypass ? m_tunnelBypass() : std::nullopt;
    QList<std::optional<double>> figures;
    bool measured = true;
    try {
        figures = co_await m_probe->measure(hosts);
    } catch (...) {
        measured = false; // nothing measured this time (LatencyProbe::Unavailable): the figures known stay
    }
    if (!self)
        co_return;
    m_measuring = false;
    ++m_rounds;
    if (measured) {
        QHash<QString, ServerListModel::Latency> byHost;
        for (qsizetype i = 0; i < hosts.size(); ++i) {
            ServerListModel::Latency figure;
            figure.milliseconds = i < figures.size() ? figures[i] : std::nullopt;
            figure.throughTunnel = bypassing && !bypassing->contains(hosts[i]);
            byHost.insert(hosts[i], figure);
        }
        m_servers->setLatencies(byHost);
    }
    emit roundFinished();
    if (std::exchange(m_again, false))
        measureNow();
}

} // namespace tirvo
