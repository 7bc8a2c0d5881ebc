/*
 * Measures round trips for a list of host names and gives one figure a host, in the order asked.
 * Names become IPv4 addresses, each distinct address is measured once, by this user's own sockets
 * or through the helper, and the figures are then spread back over the hosts. A host without a
 * figure gets none, while a round that could not be made throws Unavailable. Between calls only
 * the time of the last helper request is kept.
 */
#include "platform/icmp_latency_probe.h"

#include "core/utils/route_split.h"
#include "platform/helper_message.h"
#include "common/icmp_echo.h"
#include "platform/local_peer.h"

#include <QCoro/QCoroLocalSocket>
#include <QElapsedTimer>
#include <QLocalSocket>

#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

namespace tirvo {

namespace {

using namespace std::chrono_literals;

// Long enough for the helper's own one-second round and a busy machine.
constexpr auto kHelperAnswerTime = 5s;
constexpr qint64 kMaxLineBytes = 64 * 1024;
// One constant is enough, as each connection carries a single request.
constexpr qint64 kRequestId = 1;

} // namespace

IcmpLatencyProbe::IcmpLatencyProbe(QString helperSocket) : m_helperSocket(std::move(helperSocket)) { }

QCoro::Task<QList<std::optional<double>>> IcmpLatencyProbe::measure(QStringList hosts)
{
    // All names are looked up side by side.
    std::vector<QCoro::Task<QStringList>> lookups;
    lookups.reserve(std::size_t(hosts.size()));
    for (const QString &host : std::as_const(hosts))
        lookups.push_back(RouteSplit::resolveIPv4(host));
    QList<QHostAddress> unique;
    QList<qsizetype> slot(hosts.size(), -1); // host -> place in `unique`
    // QCoro tasks run from the moment they are called, so awaiting them in turn still lets them
    // overlap.
    for (std::size_t i = 0; i < lookups.size(); ++i) {
        const QStringList addresses = co_await std::move(lookups[i]);
        if (addresses.isEmpty())
            continue;
        const QHostAddress address(addresses.constFirst());
        // If hosts 0 and 2 share an address and host 1 has another, `unique` holds two entries and
        // `slot` reads 0, 1, 0. A failed lookup stays at -1.
        qsizetype at = unique.indexOf(address);
        if (at < 0) {
            at = unique.size();
            unique.append(address);
        }
        slot[qsizetype(i)] = at;
    }

    QList<std::optional<double>> figures;
    if (unique.isEmpty()) {
        figures = {};
    } else if (icmp::pingSocketsAllowed()) {
        // Socket errors are rethrown as Unavailable, the same type the helper's path throws.
        try {
            figures = co_await icmp::measure(unique, icmp::SocketKind::Ping);
        } catch (const std::exception &e) {
            throw Unavailable(e.what());
        }
    } else {
        figures = co_await askHelper(unique);
    }

    QList<std::optional<double>> out;
    out.reserve(hosts.size());
    // The bounds check covers both failed lookups (-1) and addresses beyond the figures received:
    // slots 0, -1, 0 with the one figure 12.5 give 12.5, none, 12.5.
    for (const qsizetype at : std::as_const(slot))
        out.append(at >= 0 && at < figures.size() ? figures[at] : std::nullopt);
    co_return out;
}

qsizetype IcmpLatencyProbe::hostLimit() const
{
    // Must follow the same test as measure(), so that the limit belongs to the path taken.
    return icmp::pingSocketsAllowed() ? kOwnSocketHostLimit : qsizetype(protocol::kProbeHostLimit);
}

QCoro::Task<QList<std::optional<double>>> IcmpLatencyProbe::askHelper(QList<QHostAddress> addresses)
{
    // The helper answers one request a user in its interval; asking sooner only gets a no.
    if (m_sinceHelperAsked.isValid() && m_sinceHelperAsked.elapsed() < protocol::kProbeIntervalMs)
        throw Unavailable("the tunnel helper was asked less than its interval ago");
    if (addresses.size() > protocol::kProbeHostLimit)
        addresses.resize(protocol::kProbeHostLimit);
    // Started before the first suspension, so a second call made meanwhile is turned away, and a
    // failed attempt uses up the interval too.
    m_sinceHelperAsked.start();

    nlohmann::json hosts = nlohmann::json::array();
    for (const QHostAddress &address : std::as_const(addresses))
        hosts.push_back(address.toString().toStdString());
    const nlohmann::json request = {{protocol::kId, kRequestId}, {protocol::kOp, protocol::kOpProbe},
                                    {protocol::kHosts, std::move(hosts)}};

    // Nothing of this object is touched once the helper is waited for.
    const PeerAccount helperAccount = m_helperAccount;
    QLocalSocket socket;
    if (!co_await qCoro(socket).connectToServer(m_helperSocket, QIODevice::ReadWrite, 3s))
        throw Unavailable("the tunnel helper does not answer");
    if (!localPeerIs(socket, helperAccount))
        throw Unavailable("the process behind the tunnel helper's socket is not the helper");
    socket.write(QByteArray::fromStdString(request.dump()) + '\n');
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        // Whole lines already buffered are used up before waiting, since the wait below only wakes
        // for new data. An answer followed at once by a disconnect is therefore still read.
        while (socket.canReadLine()) {
            const HelperMessage message = HelperMessage::read(socket.readLine(kMaxLineBytes + 1));
            if (message.kind == HelperMessage::Kind::Refused)
                throw Unavailable("the tunnel helper does not serve this user");
            if (message.kind != HelperMessage::Kind::Reply || message.id != kRequestId)
                continue; // its greeting, a stage, traffic
            if (!message.ok)
                throw Unavailable(message.error.toStdString());
            QList<std::optional<double>> figures = message.roundTrips;
            // Pads a short answer with none and cuts a long one, so there is exactly one figure an
            // address.
            figures.resize(addresses.size());
            co_return figures;
        }
        // What remains here is an unfinished line; past 65536 bytes it is given up rather than
        // buffered further.
        if (socket.bytesAvailable() > kMaxLineBytes)
            throw Unavailable("the tunnel helper's answer is too long");
        // The time left counts from the request, so stage or traffic lines cannot stretch the
        // wait: after 1200 ms, 3800 ms remain.
        const auto left = std::chrono::milliseconds(
                std::chrono::duration_cast<std::chrono::milliseconds>(kHelperAnswerTime).count() - waited.elapsed());
        if (left <= 0ms || socket.state() != QLocalSocket::ConnectedState
            || !co_await qCoro(socket).waitForReadyRead(left))
            throw Unavailable("the tunnel helper gave no figures");
    }
}

} // namespace tirvo
