// Echoes through Windows' ICMP API, which any user may use: each host's echoes, one after
// the other, on a thread of a pool of the round's own (IcmpSendEcho waits), so that a round
// of many hosts takes the time of its slowest host and the event loop never waits.
#include "common/icmp_echo.h"

#include <QCoro/QCoroFuture>
#include <QElapsedTimer>
#include <QPromise>
#include <QThreadPool>

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tirvo::icmp {

namespace {

constexpr char kPayload[] = "TIRVO VPN round trip";

// One host's echoes within the time-out shared by all of them, from the first.
QList<double> echoes(ULONG address, const Options &options)
{
    QList<double> roundTrips;
    HANDLE icmp = ::IcmpCreateFile();
    if (icmp == INVALID_HANDLE_VALUE)
        return roundTrips;
    std::vector<char> reply(sizeof(ICMP_ECHO_REPLY) + sizeof kPayload + 8 + 64);
    QElapsedTimer since;
    since.start();
    for (int sent = 0; sent < options.probes; ++sent) {
        const qint64 left = options.timeout.count() - since.elapsed();
        if (left <= 0)
            break;
        QElapsedTimer echo;
        echo.start();
        const DWORD replies = ::IcmpSendEcho(icmp, address, const_cast<char *>(kPayload), WORD(sizeof kPayload), nullptr,
                                             reply.data(), DWORD(reply.size()), DWORD(left));
        const double elapsedMs = double(echo.nsecsElapsed()) / 1e6;
        const auto *answer = reinterpret_cast<const ICMP_ECHO_REPLY *>(reply.data());
        if (replies > 0 && answer->Status == IP_SUCCESS && answer->Address == address)
            roundTrips.append(elapsedMs);
    }
    ::IcmpCloseHandle(icmp);
    return roundTrips;
}

} // namespace

bool pingSocketsAllowed()
{
    // Every user may send echoes through the ICMP API.
    return true;
}

QCoro::Task<QList<std::optional<double>>> measure(QList<QHostAddress> hosts, SocketKind, Options options)
{
    options.probes = std::max(1, options.probes);
    options.inFlight = std::max(1, options.inFlight);
    if (hosts.isEmpty())
        co_return {};

    // Shared with the pool's threads, which write only here.
    struct Round
    {
        std::mutex lock;
        std::vector<QList<double>> roundTrips;
        std::atomic<int> left{0};
        QPromise<void> done;
    };
    auto round = std::make_shared<Round>();
    round->roundTrips.resize(std::size_t(hosts.size()));
    round->done.start();
    QFuture<void> finished = round->done.future();

    std::vector<std::pair<std::size_t, ULONG>> work;
    for (qsizetype i = 0; i < hosts.size(); ++i) {
        bool isIPv4 = false;
        const quint32 ipv4 = hosts[i].toIPv4Address(&isIPv4);
        if (isIPv4 && hosts[i].protocol() == QAbstractSocket::IPv4Protocol)
            work.emplace_back(std::size_t(i), ::htonl(ipv4));
    }
    if (work.empty()) {
        round->done.finish();
    } else {
        round->left = int(work.size());
        auto pool = std::make_shared<QThreadPool>();
        pool->setMaxThreadCount(std::min(options.inFlight, int(work.size())));
        for (const auto &[slot, address] : work) {
            pool->start([round, slot = slot, address = address, options] {
                QList<double> found = echoes(address, options);
                {
                    const std::lock_guard guard(round->lock);
                    round->roundTrips[slot] = std::move(found);
                }
                if (--round->left == 0)
                    round->done.finish();
            });
        }
        co_await finished;
        pool->waitForDone();
    }

    QList<std::optional<double>> out;
    const std::lock_guard guard(round->lock);
    for (const QList<double> &trips : round->roundTrips)
        out.append(median(trips));
    co_return out;
}

} // namespace tirvo::icmp
