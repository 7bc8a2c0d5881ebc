#include "common/icmp_echo.h"

#include <QCoro/QCoroSignal>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

// linux/icmp.h's raw-socket filter; that header clashes with netinet/ip_icmp.h.
#ifndef ICMP_FILTER
#define ICMP_FILTER 1
#endif

namespace tirvo::icmp {

namespace {

struct RawIcmpFilter
{
    quint32 data; // a set bit drops that ICMP type
};

constexpr std::size_t kPayload = 16;
// Taken at most this many a turn of the event loop: a flood of ICMP (a raw socket sees all of
// the machine's) must not keep the helper from its other work, or the time-outs from firing.
constexpr int kReadsPerTurn = 64;

qint64 nowNs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

quint16 checksum(const unsigned char *data, std::size_t length)
{
    quint32 sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += quint32(data[i] << 8 | data[i + 1]);
    if (length % 2)
        sum += quint32(data[length - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return quint16(~sum);
}

int openSocket(SocketKind kind)
{
    const int type = kind == SocketKind::Ping ? SOCK_DGRAM : SOCK_RAW;
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            throw NotPermitted(kind == SocketKind::Ping ? "ping sockets are not allowed to this user"
                                                        : "no right to a raw ICMP socket");
        throw std::system_error(error, std::generic_category(), "ICMP socket");
    }
    // The kernel's time of arrival, so that a busy event loop does not lengthen the figures.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (kind == SocketKind::Raw) {
        // Echo replies only: the kernel drops every other ICMP type before it reaches us.
        RawIcmpFilter filter{};
        filter.data = ~(1u << ICMP_ECHOREPLY);
        ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
    return fd;
}

// One round: every host's echoes, on one socket, side by side.
class EchoRound : public QObject
{
    Q_OBJECT

public:
    EchoRound(int fd, SocketKind kind, QList<QHostAddress> hosts, Options options)
        : m_fd(fd), m_kind(kind), m_options(options), m_notifier(fd, QSocketNotifier::Read)
    {
        m_identifier = quint16(QRandomGenerator::system()->bounded(1, 0xFFFF));
        m_hosts.resize(std::size_t(hosts.size()));
        for (qsizetype i = 0; i < hosts.size(); ++i) {
            Host &host = m_hosts[std::size_t(i)];
            bool ok = false;
            host.address = hosts[i].toIPv4Address(&ok);
            host.valid = ok && hosts[i].protocol() == QAbstractSocket::IPv4Protocol;
        }
        connect(&m_notifier, &QSocketNotifier::activated, this, &EchoRound::receive);
    }

    ~EchoRound() override { ::close(m_fd); }

    void start()
    {
        for (std::size_t i = 0; i < m_hosts.size() && m_running < m_options.inFlight; ++i)
            startNext();
        if (m_next >= m_hosts.size() && m_running == 0)
            m_done = true;
    }

    bool done() const { return m_done; }

    QList<std::optional<double>> results() const
    {
        QList<std::optional<double>> out;
        out.reserve(qsizetype(m_hosts.size()));
        for (const Host &host : m_hosts)
            out.append(median(host.roundTrips));
        return out;
    }

signals:
    void finished();

private:
    struct Host
    {
        quint32 address = 0;
        bool valid = false;
        int sent = 0;
        qint64 sentAtNs = 0;          // CLOCK_REALTIME, as the kernel stamps arrivals
        qint64 sentAtMonotonicNs = 0; // for when the wall clock was set meanwhile
        bool awaiting = false;
        bool finished = false;
        QList<double> roundTrips;
        std::unique_ptr<QTimer> deadline;
    };

    void startNext()
    {
        while (m_next < m_hosts.size()) {
            const std::size_t index = m_next++;
            Host &host = m_hosts[index];
            if (!host.valid) {
                host.finished = true;
                continue;
            }
            ++m_running;
            host.deadline = std::make_unique<QTimer>();
            host.deadline->setSingleShot(true);
            host.deadline->setTimerType(Qt::PreciseTimer);
            connect(host.deadline.get(), &QTimer::timeout, this, [this, index] { finish(index); });
            host.deadline->start(m_options.timeout);
            send(index);
            return;
        }
    }

    quint16 sequenceOf(std::size_t index, int probe) const
    {
        return quint16((index * std::size_t(m_options.probes) + std::size_t(probe)) & 0xFFFF);
    }

    void send(std::size_t index)
    {
        Host &host = m_hosts[index];
        unsigned char packet[sizeof(icmphdr) + kPayload] = {};
        auto *header = reinterpret_cast<icmphdr *>(packet);
        header->type = ICMP_ECHO;
        header->code = 0;
        header->un.echo.id = htons(m_identifier); // a ping socket puts its own there
        header->un.echo.sequence = htons(sequenceOf(index, host.sent));
        std::memcpy(packet + sizeof(icmphdr), "tirvo-latency...", kPayload);
        header->checksum = htons(checksum(packet, sizeof packet));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(host.address);
        host.sentAtNs = nowNs(CLOCK_REALTIME);
        host.sentAtMonotonicNs = nowNs(CLOCK_MONOTONIC);
        const ssize_t written =
                ::sendto(m_fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        if (written < 0) {
            // No way there (unreachable network, a firewall's refusal): no figure.
            finish(index);
            return;
        }
        ++host.sent;
        host.awaiting = true;
    }

    void receive()
    {
        for (int read = 0; read < kReadsPerTurn; ++read) {
            unsigned char buffer[1500];
            char control[256];
            sockaddr_in from{};
            iovec part{buffer, sizeof buffer};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t length = ::recvmsg(m_fd, &message, 0);
            if (length < 0)
                return; // EAGAIN: all taken
            const qint64 takenMonotonicNs = nowNs(CLOCK_MONOTONIC);
            qint64 arrivedNs = 0;
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec at{};
                    std::memcpy(&at, CMSG_DATA(c), sizeof at);
                    arrivedNs = qint64(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
                }
            }
            take(buffer, std::size_t(length), ntohl(from.sin_addr.s_addr), arrivedNs, takenMonotonicNs);
        }
    }

    // `arrivedNs`: the kernel's stamp (CLOCK_REALTIME; 0 without one); `takenMonotonicNs`: when
    // it was read.
    void take(const unsigned char *data, std::size_t length, quint32 source, qint64 arrivedNs, qint64 takenMonotonicNs)
    {
        if (m_kind == SocketKind::Raw) {
            // A raw socket hands over the IP header too, and every ICMP message of the machine.
            if (length < sizeof(iphdr))
                return;
            const std::size_t headerLength = std::size_t(data[0] & 0x0F) * 4;
            if (headerLength < sizeof(iphdr) || length < headerLength)
                return;
            data += headerLength;
            length -= headerLength;
        }
        if (length < sizeof(icmphdr))
            return;
        icmphdr header{};
        std::memcpy(&header, data, sizeof header);
        if (header.type != ICMP_ECHOREPLY)
            return;
        if (m_kind == SocketKind::Raw && ntohs(header.un.echo.id) != m_identifier)
            return;
        const quint16 sequence = ntohs(header.un.echo.sequence);
        const std::size_t index = sequence / std::size_t(m_options.probes);
        if (index >= m_hosts.size())
            return;
        Host &host = m_hosts[index];
        // Only the echo now awaited, from the host it was sent to.
        if (host.finished || !host.awaiting || host.address != source || sequence != sequenceOf(index, host.sent - 1))
            return;
        host.awaiting = false;
        // The kernel's stamp, unless the wall clock moved between the two (it can never be
        // later than the moment we read the reply): then the monotonic time to the read.
        const qint64 read = takenMonotonicNs - host.sentAtMonotonicNs;
        const qint64 stamped = arrivedNs - host.sentAtNs;
        const qint64 roundTrip = arrivedNs != 0 && stamped >= 0 && stamped <= read + 1'000'000 ? stamped : read;
        host.roundTrips.append(double(std::max<qint64>(0, roundTrip)) / 1e6);
        if (host.sent < m_options.probes)
            send(index);
        else
            finish(index);
    }

    void finish(std::size_t index)
    {
        Host &host = m_hosts[index];
        if (host.finished)
            return;
        host.finished = true;
        host.awaiting = false;
        if (host.deadline)
            host.deadline->stop();
        --m_running;
        startNext();
        if (m_running == 0 && m_next >= m_hosts.size() && !m_done) {
            m_done = true;
            m_notifier.setEnabled(false);
            emit finished();
        }
    }

    int m_fd;
    SocketKind m_kind;
    Options m_options;
    QSocketNotifier m_notifier;
    quint16 m_identifier = 0;
    std::vector<Host> m_hosts;
    std::size_t m_next = 0;
    int m_running = 0;
    bool m_done = false;
};

} // namespace

bool pingSocketsAllowed()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

QCoro::Task<QList<std::optional<double>>> measure(QList<QHostAddress> hosts, SocketKind kind, Options options)
{
    options.probes = std::max(1, options.probes);
    options.inFlight = std::max(1, options.inFlight);
    if (hosts.isEmpty())
        co_return {};
    auto round = std::make_unique<EchoRound>(openSocket(kind), kind, std::move(hosts), options);
    round->start();
    if (!round->done())
        co_await qCoro(round.get(), &EchoRound::finished);
    co_return round->results();
}

} // namespace tirvo::icmp

#include "icmp_echo_linux.moc"
