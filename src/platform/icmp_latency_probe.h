#pragma once

#include "core/services/latency_probe.h"
#include "platform/local_peer.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QString>

namespace tirvo {

// Round trips by ICMP echo: three echoes a host through this user's own ping socket (on
// Windows, the system's ICMP API), or, where Linux allows ping sockets to no group of this
// user, measured by the tunnel helper on the client's behalf (at most its host limit, not
// more than once in its interval).
// Names are looked up first; a host is measured at its first IPv4 address.
class IcmpLatencyProbe : public LatencyProbe
{
public:
    explicit IcmpLatencyProbe(QString helperSocket);

    // Hosts a round by this user's own ping socket: 64 at a time, each within its second.
    static constexpr qsizetype kOwnSocketHostLimit = 256;

    QCoro::Task<QList<std::optional<double>>> measure(QStringList hosts) override;
    // The helper's limit where it measures, else this user's own.
    qsizetype hostLimit() const override;

    // The helper's part alone: its figures for `addresses` (at most its limit), in order. A
    // process behind the socket that does not run as the helper's user is told nothing.
    QCoro::Task<QList<std::optional<double>>> askHelper(QList<QHostAddress> addresses);

    // The account the helper must run as: the system's, unless a test serves the socket itself.
    void setHelperAccount(PeerAccount account) { m_helperAccount = std::move(account); }

private:
    QString m_helperSocket;
    PeerAccount m_helperAccount = PeerAccount::system();
    QElapsedTimer m_sinceHelperAsked;
};

} // namespace tirvo
