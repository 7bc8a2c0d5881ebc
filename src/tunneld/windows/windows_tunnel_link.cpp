/*
 * Brings one tunnel up, keeps its endpoints reachable as the network changes, and takes it down
 * again. The members say what stands on the machine now, and a JSON record mirrors all of them but
 * the packed configuration. A start that fails part of the way ends in tearDown, which goes by
 * those members and keeps whatever it could not undo for a later try. After a restart of the
 * service, recover comes first: it reads the record, then either takes over the adapter that still
 * runs or undoes what is left. A tunnel taken over this way has no packed configuration, so
 * renewSession fails for it until the next bringUp.
 */
#include "tunneld/windows/windows_tunnel_link.h"

#include "tunneld/windows/engine_config.h"
#include "tunneld/windows/filter_plan.h"
#include "tunneld/windows/ip_helper.h"
#include "tunneld/windows/wfp_filters.h"
#include "tunneld/windows/windows_platform.h"
#include "tunneld/windows/wireguard_engine.h"

#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSaveFile>

#include <cstdio>

namespace tirvo::tunneld::win {

namespace {

constexpr auto kCannotRecord = "cannot record what the tunnel changes";

// A host name's addresses, without holding up the service's other work meanwhile.
class Lookup : public QObject
{
    Q_OBJECT

signals:
    void done(const QHostInfo &info);
};

QCoro::Task<QList<QHostAddress>> addressesOf(QString host)
{
    // Lives in the coroutine's frame across the wait, so the reference in the lambda stays valid.
    // It is the lookup's context as well: once it is destroyed, the lambda is no longer called. A
    // lookup that fails gives an empty list.
    Lookup lookup;
    QHostInfo::lookupHost(
        host, &lookup, [&lookup](const QHostInfo &info) { emit lookup.done(info); });
    const QHostInfo info = co_await qCoro(&lookup, &Lookup::done);
    co_return info.addresses();
}

// "192.0.2.1:51820", "[2001:db8::1]:51820", "vpn.example.mn:51820" → host and port.
std::pair<QString, quint16> splitEndpoint(const QString &endpoint)
{
    // The last colon, as an IPv6 address has colons of its own; such an address must come in
    // brackets, or its last group is taken for the port. "[2001:db8::1]:51820" gives 2001:db8::1
    // and 51820. A port that is no number or is above 65535 becomes 0.
    const qsizetype colon = endpoint.lastIndexOf(u':');
    if (colon <= 0)
        return { endpoint, 0 };
    QString host = endpoint.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint port = endpoint.mid(colon + 1).toUInt(&ok);
    return { host, ok && port <= 65535 ? quint16(port) : quint16(0) };
}

QString hostPrefix(const QHostAddress &address)
{
    return address.toString()
        + (address.protocol() == QAbstractSocket::IPv6Protocol ? u"/128"_qs : u"/32"_qs);
}

bool captures(const QStringList &prefixes, const QHostAddress &address)
{
    for (const QString &prefix : prefixes) {
        if (address.isInSubnet(QHostAddress::parseSubnet(prefix)))
            return true;
    }
    return false;
}

} // namespace

WindowsTunnelLink::WindowsTunnelLink(QString interfaceName, QString recordPath,
    WireGuardEngine &engine, WfpGuards &guards, bool blockIpv6Leaks, QObject *parent)
    : TunnelLink(parent)
    , m_interface(std::move(interfaceName))
    , m_recordPath(std::move(recordPath))
    , m_engine(engine)
    , m_guardFilters(guards)
    , m_blockIpv6Leaks(blockIpv6Leaks)
{ }

bool WindowsTunnelLink::saveRecord()
{
    QJsonArray endpoints;
    for (const QHostAddress &address : m_endpoints)
        endpoints.append(address.toString());
    QJsonArray routes;
    // LUIDs are written as text: a JSON number is read as a double, which holds whole numbers
    // exactly only up to 2^53, and a LUID has 64 bits.
    for (const EndpointRoute &route : m_endpointRoutes)
        routes.append(QJsonObject{ { u"luid"_qs, QString::number(route.luid) },
            { u"prefix"_qs, route.prefix }, { u"via"_qs, route.via } });
    const QJsonObject record{ { u"interface"_qs, m_interface }, { u"boot"_qs, m_boot },
        { u"adapter"_qs, m_adapterOpen }, { u"luid"_qs, QString::number(m_luid) },
        { u"endpoints"_qs, endpoints }, { u"endpointRoutes"_qs, routes },
        { u"guards"_qs, m_guards }, { u"tunnelled"_qs, QJsonArray::fromStringList(m_tunnelled) } };
    // QSaveFile writes beside the record and puts the new one in its place at commit, so a crash
    // midway leaves the old record whole.
    QSaveFile file(m_recordPath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    m_recorded = file.commit();
    return m_recorded;
}

bool WindowsTunnelLink::loadRecord()
{
    QFile file(m_recordPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // A file that is no JSON, or is cut short by the size limit, parses to an empty object. Its
    // interface then does not match, and the members stay as they were.
    const QJsonObject record = QJsonDocument::fromJson(file.read(64 * 1024)).object();
    if (record.value(u"interface"_qs).toString() != m_interface)
        return false;
    m_recorded = true;
    m_boot = record.value(u"boot"_qs).toString();
    m_adapterOpen = record.value(u"adapter"_qs).toBool();
    m_luid = record.value(u"luid"_qs).toString().toULongLong();
    m_guards = record.value(u"guards"_qs).toBool();
    m_tunnelled.clear();
    for (const QJsonValue &value : record.value(u"tunnelled"_qs).toArray())
        m_tunnelled.append(value.toString());
    m_endpoints.clear();
    for (const QJsonValue &value : record.value(u"endpoints"_qs).toArray())
        if (const QHostAddress address(value.toString()); !address.isNull())
            m_endpoints.append(address);
    m_endpointRoutes.clear();
    for (const QJsonValue &value : record.value(u"endpointRoutes"_qs).toArray()) {
        const QJsonObject route = value.toObject();
        m_endpointRoutes.append({ route.value(u"luid"_qs).toString().toULongLong(),
            route.value(u"prefix"_qs).toString(), route.value(u"via"_qs).toString() });
    }
    return true;
}

void WindowsTunnelLink::forgetRecord()
{
    QFile::remove(m_recordPath);
    m_recorded = false;
    m_boot.clear();
    m_adapterOpen = false;
    m_luid = 0;
    m_endpoints.clear();
    m_endpointRoutes.clear();
    m_guards = false;
    m_tunnelled.clear();
    m_packed.clear();
}

bool WindowsTunnelLink::hasLeftovers() const
{
    // True for a running tunnel too, as its adapter counts as a change.
    return m_recorded && holdsChanges();
}

bool WindowsTunnelLink::linkExists() const
{
    return m_engine.adapterExists(QString::fromLatin1(kAdapterName));
}

QCoro::Task<std::optional<QList<PeerState>>> WindowsTunnelLink::readPeers() const
{
    co_return m_engine.readPeers();
}

QList<QHostAddress> WindowsTunnelLink::endpoints() const
{
    return m_endpoints;
}

QList<WindowsTunnelLink::Way> WindowsTunnelLink::waysTo(const QList<QHostAddress> &addresses)
{
    // One entry an address, in the same order, also where there is no way: wantedEndpointRoutes
    // pairs the two lists by position.
    QList<Way> ways;
    for (const QHostAddress &address : addresses) {
        Way way;
        way.path = bestRoute(address, &way.uplink);
        ways.append(way);
    }
    return ways;
}

QList<WindowsTunnelLink::EndpointRoute> WindowsTunnelLink::wantedEndpointRoutes(
    const QList<QHostAddress> &addresses, const QList<Way> &ways, const QStringList &tunnelled,
    quint64 tunnelLuid)
{
    QList<EndpointRoute> wanted;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const Way &way = ways.at(i);
        if (!captures(tunnelled, addresses.at(i)))
            continue;
        if (!way.path || way.uplink == 0 || way.uplink == tunnelLuid)
            continue; // no way out but the tunnel: nothing to pin
        wanted.append({ way.uplink, hostPrefix(addresses.at(i)), way.path->via });
    }
    return wanted;
}

QCoro::Task<bool> WindowsTunnelLink::bringUp(TunnelPlan plan, QString *whyNot)
{
    // The link may be deleted while the coroutine waits, so this is asked after a wait before any
    // member is touched.
    QPointer<WindowsTunnelLink> self(this);
    if (m_recorded)
        co_await tearDown();
    if (!self)
        co_return false;
    // Still recorded means that tearDown had to leave something. Going on would write a new record
    // over the only note of it.
    if (m_recorded) {
        *whyNot = QStringLiteral("what the last tunnel changed could not all be undone yet");
        co_return false;
    }
    const QString adapter = QString::fromLatin1(kAdapterName);
    // From here on tearDown takes the adapter of this name for the link's own, so one that is
    // there without a record must stop the start.
    if (linkExists()) {
        *whyNot = QStringLiteral("an adapter named %1 already exists").arg(adapter);
        co_return false;
    }

    // The engine takes addresses: host names are resolved here, each peer's first address.
    QList<ResolvedEndpoint> resolved;
    QList<QHostAddress> endpointAddresses;
    for (const TunnelPlan::Peer &peer : plan.peers) {
        ResolvedEndpoint endpoint;
        if (!peer.endpoint.isEmpty()) {
            const auto [host, port] = splitEndpoint(peer.endpoint);
            QHostAddress address(host);
            if (address.isNull()) {
                const QList<QHostAddress> found = co_await addressesOf(host);
                if (!self)
                    co_return false;
                if (found.isEmpty()) {
                    *whyNot = QStringLiteral("cannot resolve the endpoint %1").arg(host);
                    co_return false;
                }
                address = found.first();
            }
            endpoint = { address, port };
            endpointAddresses.append(address);
        }
        // A peer without an endpoint gets an empty entry, so that the list stays in step with
        // plan.peers; endpointAddresses leaves such peers out.
        resolved.append(endpoint);
    }
    // Packed before anything is changed: a start refused up to here has nothing to undo.
    const QByteArray packed = packConfiguration(plan, resolved);
    if (packed.isEmpty()) {
        *whyNot = QStringLiteral("the engine cannot take this configuration");
        co_return false;
    }

    m_boot = bootId();
    m_endpoints = endpointAddresses;
    m_tunnelled = plan.tunnelledPrefixes();
    m_packed = packed;
    // Recorded before the adapter is made: a service that ends meanwhile finds it named here.
    m_adapterOpen = true;
    if (!saveRecord()) {
        // Nothing has been made yet, so forgetting is enough and tearDown is not needed.
        forgetRecord();
        *whyNot = QString::fromLatin1(kCannotRecord);
        co_return false;
    }

    bool ok = m_engine.openOrCreate(adapter, whyNot);
    if (ok) {
        m_luid = m_engine.luid();
        // Saved a second time because the LUID is known only once the adapter is there. The comma
        // expression sets the reason and gives false.
        ok = saveRecord() || (*whyNot = QString::fromLatin1(kCannotRecord), false);
    }
    // From here each step runs only while ok holds, so the first failure skips the changes after
    // it and all failures meet at the one tearDown below.
    ok = ok && m_engine.configure(packed, whyNot);
    for (const QString &address : plan.addresses)
        ok = ok && addAddress(m_luid, address, whyNot);
    ok = ok && setMtu(m_luid, plan.mtu(), whyNot);

    // The endpoints' own routes on the uplink, recorded before they are made; one that was
    // there already is another's, and stays when the tunnel goes.
    if (ok) {
        // The ways are asked for before the tunnel's prefixes are routed; afterwards the best way
        // to an endpoint could be the tunnel itself, and nothing would be pinned.
        m_endpointRoutes = wantedEndpointRoutes(m_endpoints, waysTo(m_endpoints), m_tunnelled, m_luid);
        ok = saveRecord() || (*whyNot = QString::fromLatin1(kCannotRecord), false);
        QList<EndpointRoute> made;
        for (const EndpointRoute &route : m_endpointRoutes) {
            bool existed = false;
            ok = ok && addRoute(route.luid, route.prefix, route.via, 0, whyNot, &existed);
            if (ok && !existed)
                made.append(route);
        }
        // Cut down to what was really made. If the second of two routes was there before, the
        // record goes from two to one and tearDown leaves the other alone. The save stands before
        // "&& ok" so that it also happens after a failed route.
        if (made != m_endpointRoutes) {
            m_endpointRoutes = made;
            ok = (saveRecord() || (*whyNot = QString::fromLatin1(kCannotRecord), false)) && ok;
        }
    }
    for (const QString &prefix : m_tunnelled)
        ok = ok && addRoute(m_luid, prefix, QString(), 0, whyNot);

    // Nothing but the tunnel carries name queries, or IPv6 the tunnel does not, from before
    // the name servers are set.
    if (ok) {
        KillSwitchSpec spec;
        spec.interfaceName = m_interface;
        spec.endpoints = m_endpoints;
        spec.tunnelled = m_tunnelled;
        spec.blockIpv6 = m_blockIpv6Leaks;
        spec.blockNames = !plan.dns.isEmpty();
        const QList<FilterRule> rules = guardPlan(spec, m_luid);
        if (!rules.isEmpty()) {
            // Set and saved before the filters are made: a service that ends in between still
            // lifts them in recover, even after a restart of the machine.
            m_guards = true;
            ok = (saveRecord() || (*whyNot = QString::fromLatin1(kCannotRecord), false))
                && m_guardFilters.apply(rules, whyNot);
        }
    }
    if (ok && !plan.dns.isEmpty())
        ok = setDns(m_luid, plan.dns, plan.searchDomains, whyNot);
    // The adapter goes up last, when its routes and the guards are in place, so that nothing
    // passes through a half-made tunnel.
    ok = ok && m_engine.setUp(true, whyNot);
    if (!ok) {
        std::fprintf(stderr, "tirvo-tunnel-service: %s could not be brought up: %s\n",
            qPrintable(m_interface), qPrintable(*whyNot));
        co_await tearDown();
        co_return false;
    }
    co_return true;
}

QCoro::Task<> WindowsTunnelLink::tearDown()
{
    if (!m_recorded)
        co_return;
    // The filters first: until they go, the name servers set nowhere else are the tunnel's.
    if (m_guards && m_guardFilters.lift()) {
        m_guards = false;
        saveRecord();
    }
    QList<EndpointRoute> left;
    for (const EndpointRoute &route : m_endpointRoutes) {
        // One that is gone already (its interface went) needs no undoing.
        if (!removeRoute(route.luid, route.prefix, route.via) && interfaceExists(route.luid))
            left.append(route);
    }
    m_endpointRoutes = left;
    // The adapter takes its addresses, routes and name servers with it.
    if (m_adapterOpen) {
        // The engine may hold no open adapter here, as when recover could not open it, so it is
        // opened by name to be closed properly.
        if (m_engine.isOpen() || m_engine.open(QString::fromLatin1(kAdapterName))) {
            QString ignored;
            m_engine.setUp(false, &ignored);
            m_engine.close();
        }
        // Asked of the system rather than assumed after close: an adapter that is still there
        // keeps the record.
        m_adapterOpen = m_engine.adapterExists(QString::fromLatin1(kAdapterName));
    }
    if (holdsChanges()) {
        saveRecord();
        std::fprintf(stderr,
            "tirvo-tunnel-service: %s: not everything could be undone yet; it stays recorded\n",
            qPrintable(m_interface));
    } else {
        forgetRecord();
    }
    co_return;
}

QCoro::Task<bool> WindowsTunnelLink::recover()
{
    if (!loadRecord()) {
        // One that cannot be read names nothing this service could undo safely.
        if (QFile::exists(m_recordPath)) {
            // QFile::rename does not overwrite, so an earlier file of that name has to go first.
            QFile::remove(m_recordPath + u".bad"_qs);
            QFile::rename(m_recordPath, m_recordPath + u".bad"_qs);
        }
        co_return false;
    }
    const QString adapter = QString::fromLatin1(kAdapterName);
    // Routes and adapters do not outlive a boot; filters do.
    if (!isThisBoot(m_boot)) {
        // m_guards is kept. After a restart of the machine, tearDown therefore has just the
        // filters to lift before the record is forgotten.
        m_endpointRoutes.clear();
        m_adapterOpen = false;
    }
    if (m_adapterOpen && m_engine.open(adapter)) {
        m_luid = m_engine.luid();
        co_return true;
    }
    // An adapter that is there but could not be opened stays marked, so that tearDown tries it
    // once more.
    m_adapterOpen = m_adapterOpen && m_engine.adapterExists(adapter);
    co_await tearDown();
    co_return false;
}

QCoro::Task<NetworkView> WindowsTunnelLink::followNetwork()
{
    NetworkView view;
    if (!m_recorded || !m_adapterOpen)
        co_return view;
    // Asked once: the routes pinned below keep each endpoint on the way it has now.
    const QList<Way> ways = waysTo(m_endpoints);
    const QList<EndpointRoute> wanted = wantedEndpointRoutes(m_endpoints, ways, m_tunnelled, m_luid);
    const QList<EndpointRoute> before = m_endpointRoutes; // ours
    if (wanted != before) {
        // Recorded before they are made: undoing one that never came is harmless.
        QList<EndpointRoute> recorded = before;
        for (const EndpointRoute &route : wanted)
            if (!recorded.contains(route))
                recorded.append(route);
        m_endpointRoutes = recorded;
        if (saveRecord()) {
            for (const EndpointRoute &route : before) {
                if (!wanted.contains(route))
                    removeRoute(route.luid, route.prefix, route.via);
            }
            // Ours: what this service made, now or before (made again when somebody took it
            // away); a route that was there already is another's.
            QList<EndpointRoute> ours;
            for (const EndpointRoute &route : wanted) {
                QString ignored;
                bool existed = false;
                // A route that could not be added is left out of ours, so the lists differ at the
                // next call and it is tried again.
                if (addRoute(route.luid, route.prefix, route.via, 0, &ignored, &existed)
                    && (!existed || before.contains(route)))
                    ours.append(route);
            }
            m_endpointRoutes = ours;
            saveRecord();
            std::fprintf(stderr, "tirvo-tunnel-service: %s endpoint routes follow the network\n",
                qPrintable(m_interface));
        }
    }
    // One endpoint without a way outside the tunnel makes the whole view unreachable. It still
    // gets an empty path, so that the paths stay in step with m_endpoints.
    view.reachable = !m_endpoints.isEmpty();
    for (const Way &way : ways) {
        if (!way.path || way.uplink == m_luid) {
            view.reachable = false;
            view.paths.append(NetworkPath{});
        } else {
            view.paths.append(*way.path);
        }
    }
    co_return view;
}

QCoro::Task<bool> WindowsTunnelLink::renewSession()
{
    // The same peers set again: the engine starts a fresh handshake with each.
    QString ignored;
    co_return !m_packed.isEmpty() && m_engine.configure(m_packed, &ignored);
}

} // namespace tirvo::tunneld::win

#include "windows_tunnel_link.moc"
