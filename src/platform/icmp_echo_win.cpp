// Echoes through Windows' ICMP API, which any user may use: IcmpSendEcho2 with an event a
// host, each event watched on the event loop, so that a round of many hosts takes the time
// of its slowest host and no thread.
#include "platform/icmp_echo.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QObject>
#include <QWinEventNotifier>

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <memory>
#include <vector>

namespace tirvo::icmp {

namespace {

constexpr char kPayload[] = "TIRVO VPN round trip";

class EchoRound : public QObject
{
    Q_OBJECT

public:
    EchoRound(QList<QHostAddress> hosts, Options options) : m_options(options)
    {
        m_icmp = ::IcmpCreateFile();
        if (m_icmp == INVALID_HANDLE_VALUE)
            throw std::system_error(int(::GetLastError()), std::system_category(), "IcmpCreateFile");
        for (const QHostAddress &address : std::as_const(hosts)) {
            auto host = std::make_unique<Host>();
            bool isIPv4 = false;
            const quint32 ipv4 = address.toIPv4Address(&isIPv4);
            host->valid = isIPv4 && address.protocol() == QAbstractSocket::IPv4Protocol;
            host->address = ::htonl(ipv4);
            m_hosts.push_back(std::move(host));
        }
    }

    ~EchoRound() override
    {
        // A reply still on its way writes into its host's buffer: the handle goes first, which
        // ends what is outstanding, then the buffers.
        ::IcmpCloseHandle(m_icmp);
        for (auto &host : m_hosts) {
            host->notifier.reset();
            if (host->event)
                ::CloseHandle(host->event);
        }
    }

    void start()
    {
        while (m_running < m_options.inFlight && m_next < m_hosts.size())
            begin(*m_hosts[m_next++]);
        settle();
    }

    bool done() const { return m_done; }

    QList<std::optional<double>> results() const
    {
        QList<std::optional<double>> out;
        for (const auto &host : m_hosts)
            out.append(median(host->roundTrips));
        return out;
    }

signals:
    void finished();

private:
    struct Host
    {
        bool valid = false;
        ULONG address = 0; // network order
        int sent = 0;
        QElapsedTimer since; // from its first echo: all of its echoes share the time-out
        QElapsedTimer echo;  // the echo under way
        QList<double> roundTrips;
        HANDLE event = nullptr;
        std::unique_ptr<QWinEventNotifier> notifier;
        std::vector<char> reply = std::vector<char>(sizeof(ICMP_ECHO_REPLY) + sizeof kPayload + 8 + 64);
    };

    void begin(Host &host)
    {
        if (!host.valid)
            return;
        host.event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!host.event)
            return;
        host.notifier = std::make_unique<QWinEventNotifier>(host.event);
        connect(host.notifier.get(), &QWinEventNotifier::activated, this, [this, &host] { onReply(host); });
        ++m_running;
        host.since.start();
        if (!send(host))
            finish(host);
    }

    bool send(Host &host)
    {
        const qint64 left = m_options.timeout.count() - host.since.elapsed();
        if (left <= 0 || host.sent >= m_options.probes)
            return false;
        ++host.sent;
        host.echo.start();
        const DWORD sent = ::IcmpSendEcho2(m_icmp, host.event, nullptr, nullptr, host.address,
                                           const_cast<char *>(kPayload), WORD(sizeof kPayload), nullptr,
                                           host.reply.data(), DWORD(host.reply.size()), DWORD(left));
        // Asynchronous: 0 with ERROR_IO_PENDING, and the event tells the answer.
        return sent != 0 || ::GetLastError() == ERROR_IO_PENDING;
    }

    void onReply(Host &host)
    {
        const double elapsedMs = double(host.echo.nsecsElapsed()) / 1e6;
        if (::IcmpParseReplies(host.reply.data(), DWORD(host.reply.size())) > 0) {
            const auto *reply = reinterpret_cast<const ICMP_ECHO_REPLY *>(host.reply.data());
            if (reply->Status == IP_SUCCESS && reply->Address == host.address)
                host.roundTrips.append(elapsedMs);
        }
        if (!send(host))
            finish(host);
    }

    void finish(Host &host)
    {
        host.notifier->setEnabled(false);
        --m_running;
        if (m_next < m_hosts.size())
            begin(*m_hosts[m_next++]);
        settle();
    }

    void settle()
    {
        if (m_running == 0 && m_next >= m_hosts.size() && !m_done) {
            m_done = true;
            emit finished();
        }
    }

    HANDLE m_icmp = INVALID_HANDLE_VALUE;
    Options m_options;
    std::vector<std::unique_ptr<Host>> m_hosts;
    std::size_t m_next = 0;
    int m_running = 0;
    bool m_done = false;
};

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
    auto round = std::make_unique<EchoRound>(std::move(hosts), options);
    round->start();
    if (!round->done())
        co_await qCoro(round.get(), &EchoRound::finished);
    co_return round->results();
}

} // namespace tirvo::icmp

#include "icmp_echo_win.moc"
