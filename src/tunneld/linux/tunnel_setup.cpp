#include "tunneld/linux/tunnel_setup.h"

#include "tunneld/linux/name_guard.h"
#include "tunneld/linux/process_runner.h"
#include "tunneld/linux/tunnel_routes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <net/if.h>

#include <cstdio>

namespace tirvo::tunneld {

namespace {

// Nothing is changed on the machine that could not be recorded first.
constexpr char kCannotRecord[] = "the helper cannot write its record of the tunnel";

// The link's index and kind ("wireguard", "tun", or what else the kernel says), from the
// network namespace's own sysfs; 0 when there is no such link.
int linkIndex(const QString &name)
{
    QFile file(QStringLiteral("/sys/class/net/%1/ifindex").arg(name));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.read(32)).trimmed().toInt() : 0;
}

QString linkKind(const QString &name)
{
    const QString folder = QStringLiteral("/sys/class/net/%1/").arg(name);
    if (QFileInfo::exists(folder + u"tun_flags"_qs))
        return u"tun"_qs;
    QFile uevent(folder + u"uevent"_qs);
    if (!uevent.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : uevent.read(4096).split('\n')) {
        if (line.startsWith("DEVTYPE="))
            return QString::fromLatin1(line.mid(8));
    }
    return u"other"_qs;
}

// Whether the link is set up ("0x1003"); a link whose flags cannot be read is not known to
// be down.
bool linkIsUp(const QString &name)
{
    QFile file(QStringLiteral("/sys/class/net/%1/flags").arg(name));
    bool read = false;
    const uint flags = file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.read(32)).trimmed().toUInt(&read, 16) : 0;
    return !read || (flags & IFF_UP) != 0;
}

} // namespace

TunnelSetup::TunnelSetup(QString interfaceName, QString recordPath, QString workDir, Tools tools, bool blockIpv6Leaks,
                         QObject *parent)
    : TunnelLink(parent),
      m_interface(interfaceName),
      m_recordPath(std::move(recordPath)),
      m_workDir(std::move(workDir)),
      m_tools(std::move(tools)),
      m_blockIpv6Leaks(blockIpv6Leaks),
      m_engine(interfaceName, m_tools.engine),
      m_dns(m_tools.dns)
{
    connect(&m_engine, &TunnelEngine::exited, this, [this] {
        if (!m_tearingDown && isUp())
            emit lost();
    });
}

bool TunnelSetup::saveRecord()
{
    if (m_record.save(m_recordPath))
        return true;
    std::fprintf(stderr, "tirvo-tunneld: cannot write the record %s\n", qPrintable(m_recordPath));
    return false;
}

bool TunnelSetup::isRecordedLink() const
{
    return m_record.ifindex > 0 && linkIndex(m_interface) == m_record.ifindex && linkKind(m_interface) == m_record.linkKind();
}

bool TunnelSetup::isLinkBeingMade() const
{
    if (linkKind(m_interface) != m_record.linkKind())
        return false;
    // wireguard-go makes its link itself: it is the recorded process, still serving that name.
    if (m_record.userspace)
        return TunnelEngine::isAlive(m_record);
    // The kernel's link, made by this helper over rtnetlink a moment before it would have
    // noted the index; nobody has set it up since.
    return !linkIsUp(m_interface);
}

QCoro::Task<bool> TunnelSetup::runBatch(QStringList lines, bool force, QString *errors)
{
    if (lines.isEmpty())
        co_return true;
    QStringList arguments;
    if (force)
        arguments.append(u"-force"_qs);
    arguments << u"-batch"_qs << u"-"_qs;
    const ProcessResult result =
            co_await runProcess(m_tools.ip, arguments, m_tools.environment, 10000, lines.join(u'\n').toUtf8() + '\n');
    if (errors)
        *errors = QString::fromUtf8(result.errors).trimmed().section(u'\n', -1);
    co_return result.ran && result.exitCode == 0;
}

QCoro::Task<QList<QHostAddress>> TunnelSetup::endpointAddresses(QStringList endpoints) const
{
    QList<QHostAddress> addresses;
    bool named = false;
    for (const QString &endpoint : endpoints) {
        const QHostAddress host = TunnelPlan::literalHost(endpoint);
        if (host.isNull())
            named = true;
        else
            addresses.append(host);
    }
    if (named) {
        // Host names were resolved by `wg setconf`: the engine knows the addresses.
        addresses.clear();
        const auto peers = co_await readPeers();
        for (const PeerState &peer : peers.value_or(QList<PeerState>()))
            if (const QHostAddress host = TunnelPlan::literalHost(peer.endpoint); !host.isNull())
                addresses.append(host);
    }
    co_return addresses;
}

QCoro::Task<bool> TunnelSetup::bringUp(TunnelPlan plan, QString *whyNot)
{
    QPointer<TunnelSetup> self(this);
    // What an earlier stop could not undo is tried again first; a tunnel is not put on top.
    if (isUp())
        co_await tearDown();
    if (!self)
        co_return false;
    if (isUp()) {
        *whyNot = QStringLiteral("what the last tunnel changed could not all be undone yet");
        co_return false;
    }
    // A link of that name that this helper did not make is never touched.
    if (linkExists()) {
        *whyNot = QStringLiteral("an interface named %1 already exists").arg(m_interface);
        co_return false;
    }
    m_record = TunnelRecord{};
    m_record.interfaceName = m_interface;
    m_record.bootId = TunnelRecord::currentBootId();
    // Written while no link of that name exists: one that comes while this says so is being
    // made by this helper's engine.
    m_record.makingLink = true;
    // Nothing is changed that could not be recorded.
    if (!saveRecord()) {
        QFile::remove(m_recordPath);
        m_record = TunnelRecord{};
        *whyNot = QString::fromLatin1(kCannotRecord);
        co_return false;
    }
    // Each step's time, for the journal: where a slow connect spends it.
    QElapsedTimer stepTimer;
    stepTimer.start();
    QList<qint64> steps;

    bool ok = co_await m_engine.start(&m_record, [this] { return saveRecord(); }, whyNot);
    steps.append(stepTimer.restart());
    if (!self)
        co_return false;
    // The link is known by its index and kind from here on: a link of that name that later
    // differs is not this one.
    if (ok) {
        m_record.ifindex = linkIndex(m_interface);
        if (m_record.ifindex <= 0 || linkKind(m_interface) != m_record.linkKind()) {
            *whyNot = QStringLiteral("the WireGuard engine did not make the interface");
            ok = false;
        } else {
            m_record.makingLink = false;
        }
    }
    if (!saveRecord() && ok) {
        *whyNot = QString::fromLatin1(kCannotRecord);
        ok = false;
    }

    // The name servers are the slowest step (resolvconf runs its subscribers, resolvectl is a
    // process per setting): they are set while the engine is configured and the routes go
    // in, and, with the link up, while the first handshake is on its way. The guard comes
    // first, so that no query for the tunnel's servers leaves before the tunnel's routes are
    // there: from now on nothing reaches port 53 outside the tunnel, whichever resolver the
    // machine has.
    std::optional<QCoro::Task<bool>> names;
    QElapsedTimer namesTimer;
    if (ok && !(plan.dns.isEmpty() && plan.searchDomains.isEmpty())) {
        m_record.dns = m_dns.activeBackend();
        m_record.nameGuard = true;
        if (!saveRecord()) {
            m_record.dns = TunnelRecord::Dns::None;
            m_record.nameGuard = false;
            *whyNot = QString::fromLatin1(kCannotRecord);
            ok = false;
        }
        if (ok)
            ok = name_guard::apply(m_interface, whyNot);
        if (ok) {
            namesTimer.start();
            names.emplace(m_dns.apply(m_record.dns, m_interface, plan.dns, plan.searchDomains));
        }
    }
    if (ok)
        ok = co_await m_engine.configure(plan.wgConfig(), m_workDir, whyNot);
    if (!self)
        co_return false;
    steps.append(stepTimer.restart());

    // Addresses, MTU, link up and every route in one process. Each endpoint stays reachable
    // outside the tunnel through the route it had before; without IPv6 of its own the tunnel
    // would let IPv6 leave outside it, so global IPv6 is refused while it is up (link-local
    // and on-link traffic keep their own routes).
    if (ok && routes::clashesWithMachine(plan)) {
        *whyNot = QStringLiteral("a route of the configuration (AllowedIPs) is one this machine has already");
        ok = false;
    }
    if (ok) {
        const QList<routes::Route> ipv4 = routes::mainTableRoutes(QAbstractSocket::IPv4Protocol);
        const QList<routes::Route> ipv6 = routes::mainTableRoutes(QAbstractSocket::IPv6Protocol);
        m_record.leakRoutes = m_blockIpv6Leaks ? routes::ipv6LeakRoutes(plan, m_interface, ipv6) : QStringList();
        const QList<QHostAddress> endpoints = co_await endpointAddresses(plan.endpoints());
        if (!self)
            co_return false;
        m_record.endpoints.clear();
        for (const QHostAddress &endpoint : endpoints)
            m_record.endpoints.append(endpoint.toString());
        // An endpoint gets a route of its own only where the tunnel's routes would capture it.
        m_record.endpointRoutes =
                routes::endpointHostRoutes(endpoints, routes::tunnelRoutes(plan) + routes::prefixesOf(m_record.leakRoutes),
                                           ipv4 + ipv6, m_interface);
        // Recorded before they exist: undoing one that never came is harmless.
        if (!saveRecord()) {
            *whyNot = QString::fromLatin1(kCannotRecord);
            ok = false;
        }
    }
    if (ok) {
        QString errors;
        ok = co_await runBatch(routes::upBatch(plan, m_interface, m_record.endpointRoutes, m_record.leakRoutes), false,
                               &errors);
        if (!self)
            co_return false;
        if (!ok)
            *whyNot = QStringLiteral("the addresses and routes could not be set: %1").arg(errors.left(200));
    }
    steps.append(stepTimer.restart());

    // Awaited whatever else failed: a stop must not undo the names while they are being set.
    qint64 namesMs = 0;
    if (names) {
        const bool named = co_await std::move(*names);
        if (!self)
            co_return false;
        namesMs = namesTimer.elapsed();
        if (ok && !named) {
            *whyNot = QStringLiteral("the name servers could not be set");
            ok = false;
        }
    }
    const qint64 waitedForNamesMs = stepTimer.elapsed();
    std::fprintf(stderr,
                 "tirvo-tunneld: %s engine %lld ms, settings %lld ms, addresses and routes %lld ms, names %lld ms "
                 "(beside them; %lld ms more)\n",
                 qPrintable(m_interface), steps.value(0), steps.value(1), steps.value(2), namesMs, waitedForNamesMs);

    if (!ok)
        co_await tearDown();
    co_return ok;
}

QCoro::Task<> TunnelSetup::tearDown()
{
    if (!isUp())
        co_return;
    QPointer<TunnelSetup> self(this);
    m_tearingDown = true;
    // Each part leaves the record only once its undo is done; the rest stays recorded and is
    // tried again at the next request or the next start of the helper.
    const TunnelRecord record = m_record;
    if (record.dns != TunnelRecord::Dns::None) {
        const bool undone = co_await m_dns.undo(record.dns, record.interfaceName);
        if (!self)
            co_return;
        if (undone)
            m_record.dns = TunnelRecord::Dns::None;
        else
            std::fprintf(stderr, "tirvo-tunneld: %s: the name servers could not be taken back; kept for a retry\n",
                         qPrintable(m_interface));
    }
    if (record.nameGuard) {
        if (name_guard::lift())
            m_record.nameGuard = false;
        else
            std::fprintf(stderr, "tirvo-tunneld: %s: the name queries' guard could not be lifted; kept for a retry\n",
                         qPrintable(m_interface));
    }
    if (!record.endpointRoutes.isEmpty() || !record.leakRoutes.isEmpty()) {
        const bool removed = co_await runBatch(routes::downBatch(record.endpointRoutes, record.leakRoutes), true);
        if (!self)
            co_return;
        // -force carries on past a route that is gone already, and then fails: ask the kernel.
        if (removed) {
            m_record.endpointRoutes.clear();
            m_record.leakRoutes.clear();
        } else {
            const QList<routes::Route> ipv6 = routes::mainTableRoutes(QAbstractSocket::IPv6Protocol);
            m_record.endpointRoutes = routes::stillPresent(
                    record.endpointRoutes, routes::mainTableRoutes(QAbstractSocket::IPv4Protocol) + ipv6);
            m_record.leakRoutes = routes::stillPresent(record.leakRoutes, ipv6);
        }
    }
    // A link of that name that is not the recorded one (another boot's name, somebody else's
    // link since) is never stopped or deleted.
    if (record.ifindex <= 0 || isRecordedLink() || !linkExists()) {
        co_await m_engine.stop(record);
        if (!self)
            co_return;
    }
    if (!isRecordedLink())
        m_record.ifindex = 0;
    // The engine is ended: a link of that name that comes from now on is no longer its.
    m_record.makingLink = false;
    m_tearingDown = false;
    if (m_record.holdsChanges()) {
        saveRecord();
        co_return;
    }
    m_record = TunnelRecord{};
    QFile::remove(m_recordPath);
}

QCoro::Task<bool> TunnelSetup::recover()
{
    TunnelRecord::Loaded how = TunnelRecord::Loaded::Missing;
    const std::optional<TunnelRecord> record = TunnelRecord::load(m_recordPath, &how);
    if (how == TunnelRecord::Loaded::Unreadable) {
        // Kept for whoever looks into it; nothing it may hold is undone or lost.
        const QString aside = m_recordPath + u".bad"_qs;
        QFile::remove(aside);
        const bool kept = QFile::rename(m_recordPath, aside);
        std::fprintf(stderr, "tirvo-tunneld: the record %s cannot be read; %s\n", qPrintable(m_recordPath),
                     kept ? qPrintable(u"kept as "_qs + aside) : "and cannot be moved aside");
        co_return false;
    }
    if (!record)
        co_return false;
    const auto drop = [this](const char *why) {
        std::fprintf(stderr, "tirvo-tunneld: the record of %s is dropped, nothing undone: %s\n", qPrintable(m_interface),
                     why);
        QFile::remove(m_recordPath);
    };
    if (record->interfaceName != m_interface) {
        drop("it names another interface");
        co_return false;
    }
    m_record = *record;
    if (m_record.bootId.isEmpty()) {
        // An older helper's record cannot say which boot it is from: its tunnel is taken over
        // only while its own wireguard-go still serves a link of its kind, else it is left.
        if (m_record.userspace && linkKind(m_interface) == m_record.linkKind() && TunnelEngine::isAlive(m_record)) {
            m_record.bootId = TunnelRecord::currentBootId();
            m_record.ifindex = linkIndex(m_interface);
            saveRecord();
            co_return true;
        }
        m_record = TunnelRecord{};
        drop("it is an older helper's and its engine is gone");
        co_return false;
    }
    if (m_record.bootId != TunnelRecord::currentBootId()) {
        m_record = TunnelRecord{};
        drop("it is from an earlier boot");
        co_return false;
    }
    if (m_record.makingLink && m_record.ifindex <= 0 && linkExists() && isLinkBeingMade()) {
        // The last helper ended while its engine made the link, before it could note the
        // link's index: a tunnel never set up, undone like one that failed to start.
        std::fprintf(stderr, "tirvo-tunneld: %s was being made when the last helper ended; it is undone\n",
                     qPrintable(m_interface));
        m_record.ifindex = linkIndex(m_interface);
        co_await tearDown();
        co_return false;
    }
    if (linkExists() && !isRecordedLink()) {
        m_record = TunnelRecord{};
        drop("the interface of that name is not the one it made");
        co_return false;
    }
    if (linkExists() && TunnelEngine::isAlive(m_record))
        co_return true;
    co_await tearDown();
    co_return false;
}

QList<QHostAddress> TunnelSetup::endpoints() const
{
    QList<QHostAddress> addresses;
    for (const QString &text : m_record.endpoints) {
        const QHostAddress address(text);
        if (!address.isNull())
            addresses.append(address);
    }
    return addresses;
}

QCoro::Task<TunnelSetup::NetworkView> TunnelSetup::followNetwork()
{
    NetworkView view;
    if (!isUp() || m_record.ifindex <= 0)
        co_return view;
    QPointer<TunnelSetup> self(this);
    const QList<QHostAddress> addresses = endpoints();
    QList<routes::Route> machine = routes::mainTableRoutes(QAbstractSocket::IPv4Protocol)
            + routes::mainTableRoutes(QAbstractSocket::IPv6Protocol);
    // What the tunnel captures, as the kernel holds it now: the routes on its link, and the
    // IPv6 leak routes.
    QStringList captured = routes::prefixesOf(m_record.leakRoutes);
    for (const routes::Route &route : machine) {
        if (route.dev == m_interface)
            captured.append(route.prefix);
    }
    const QStringList wanted =
            routes::endpointHostRoutes(addresses, captured, machine, m_interface, m_record.endpointRoutes);
    // A route through a link that went is gone with it; one somebody removed is not put back
    // from the record but from what is wanted now.
    const QStringList present = routes::stillPresent(m_record.endpointRoutes, machine);
    QStringList removals;
    for (const QString &spec : present) {
        if (!wanted.contains(spec))
            removals.append(spec);
    }
    QStringList additions;
    for (const QString &spec : wanted) {
        if (!present.contains(spec))
            additions.append(spec);
    }
    if (!removals.isEmpty() || !additions.isEmpty() || present != m_record.endpointRoutes) {
        // Recorded before they are made: undoing one that never came is harmless.
        QStringList recorded = present;
        for (const QString &spec : additions)
            recorded.append(spec);
        m_record.endpointRoutes = recorded;
        if (saveRecord()) {
            QStringList batch;
            for (const QString &spec : removals)
                batch.append(u"route del "_qs + spec);
            for (const QString &spec : additions)
                batch.append(u"route add "_qs + spec);
            co_await runBatch(batch, true);
            if (!self)
                co_return view;
            machine = routes::mainTableRoutes(QAbstractSocket::IPv4Protocol)
                    + routes::mainTableRoutes(QAbstractSocket::IPv6Protocol);
            m_record.endpointRoutes = routes::stillPresent(recorded, machine);
            saveRecord();
            std::fprintf(stderr, "tirvo-tunneld: %s endpoint routes follow the network: %lld removed, %lld added\n",
                         qPrintable(m_interface), qlonglong(removals.size()), qlonglong(additions.size()));
        }
    }
    view.reachable = !addresses.isEmpty();
    for (const QHostAddress &address : addresses) {
        const auto path = routes::to(address);
        if (!path || path->dev == m_interface || !routes::linkRunning(path->dev)) {
            view.reachable = false;
            view.paths.append(routes::Path{});
        } else {
            view.paths.append(*path);
        }
    }
    co_return view;
}

QCoro::Task<bool> TunnelSetup::renewSession()
{
    co_return co_await m_engine.renewSession();
}

} // namespace tirvo::tunneld
