#pragma once

#include "app/session/server_list_model.h"
#include "core/services/clock.h"
#include "core/services/latency_probe.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace tirvo {

// The server picker's round trips: one round once a new list has loaded, and one as the
// picker opens and every eleven seconds while it is open; never two rounds at once. Each
// round's figures go to the list's rows, marked when the echoes went through the tunnel. A
// list longer than the probe takes at once is measured a part a round, in turn, from the top.
class LatencyMeter : public QObject
{
    Q_OBJECT

public:
    // While a tunnel is up, the hosts whose echoes bypass it (its endpoint's, however the
    // list names it); none while no tunnel is.
    using TunnelBypass = std::function<std::optional<QStringList>()>;

    // Past the helper's one request in ten seconds, which is how most Debian systems measure
    // (they keep ping sockets closed): a round on the helper's very edge would be refused.
    static constexpr std::chrono::milliseconds kRoundEvery{11000};

    LatencyMeter(ServerListModel *servers, LatencyProbe *probe, Clock *clock, TunnelBypass tunnelBypass,
                 QObject *parent = nullptr);
    ~LatencyMeter() override;

    // The picker opened (true) or closed.
    void setWatching(bool watching);
    bool watching() const { return m_ticker != nullptr; }
    bool measuring() const { return m_measuring; }
    int rounds() const { return m_rounds; }

    // A round; one asked for while another runs follows it.
    void measureNow();
    QCoro::Task<> round();

signals:
    void roundFinished();

private:
    // This round's part of the list's hosts.
    QStringList nextHosts();

    ServerListModel *m_servers;
    LatencyProbe *m_probe;
    Clock *m_clock;
    TunnelBypass m_tunnelBypass;
    std::unique_ptr<Clock::Ticker> m_ticker;
    bool m_measuring = false;
    bool m_again = false; // asked for during a round (a new list): one more follows
    qsizetype m_next = 0;  // where in the list's hosts the next round begins
    int m_rounds = 0;
};

} // namespace tirvo
