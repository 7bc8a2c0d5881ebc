#include "tunneld/tunnel_setup.h"

#include "tunneld/process_runner.h"
#include "tunneld/tunnel_routes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>

#include <cstdio>

namespace tirvo::tunneld {

namespace {

// "192.0.2.1:51820", "[2001:db8::1]:51820" → the address; null for a host name.
QHostAddress literalHost(const QString &endpoint)
{
    QString host = endpoint.left(endpoint.lastIndexOf(u':'));
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    return QHostAddress(host);
}

} // namespace

TunnelSetup::TunnelSetup(QString interfaceName, QString recordPath, QString workDir, Tools tools, bool blockIpv6Leaks,
                         QObject *parent)
    : QObject(parent),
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

void TunnelSetup::saveRecord()
{
    m_record.save(m_recordPath);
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

QList<QHostAddress> TunnelSetup::endpointAddresses(const QStringList &endpoints) const
{
    QList<QHostAddress> addresses;
    bool named = false;
    for (const QString &endpoint : endpoints) {
        const QHostAddress host = literalHost(endpoint);
        if (host.isNull())
            named = true;
        else
            addresses.append(host);
    }
    if (named) {
        // Host names were resolved by `wg setconf`: the engine knows the addresses.
        addresses.clear();
        for (const PeerState &peer : peers().value_or(QList<PeerState>()))
            if (const QHostAddress host = literalHost(peer.endpoint); !host.isNull())
                addresses.append(host);
    }
    return addresses;
}

QCoro::Task<bool> TunnelSetup::bringUp(TunnelPlan plan, QString *whyNot)
{
    QPointer<TunnelSetup> self(this);
    // A link of that name that this helper did not make is never touched.
    if (linkExists()) {
        *whyNot = QStringLiteral("an interface named %1 already exists").arg(m_interface);
        co_return false;
    }
    m_record = TunnelRecord{};
    m_record.interfaceName = m_interface;
    saveRecord();
    // Each step's time, for the journal: where a slow connect spends it.
    QElapsedTimer stepTimer;
    stepTimer.start();
    QList<qint64> steps;

    bool ok = co_await m_engine.start(&m_record, whyNot);
    steps.append(stepTimer.restart());
    if (!self)
        co_return false;
    saveRecord();
    if (ok)
        ok = co_await m_engine.configure(plan.wgConfig, m_workDir, whyNot);
    if (!self)
        co_return false;
    steps.append(stepTimer.restart());

    // Addresses, MTU, link up and every route in one process. Each endpoint stays reachable
    // outside the tunnel through the route it had before; without IPv6 of its own the tunnel
    // would let IPv6 leave outside it, so global IPv6 is refused while it is up (link-local
    // and on-link traffic keep their own routes).
    if (ok) {
        m_record.endpointRoutes = routes::endpointHostRoutes(endpointAddresses(plan.endpoints), m_interface);
        m_record.leakRoutes = m_blockIpv6Leaks ? routes::ipv6LeakRoutes(plan) : QStringList();
        // Recorded before they exist: undoing one that never came is harmless.
        saveRecord();
        QString errors;
        ok = co_await runBatch(routes::upBatch(plan, m_interface, m_record.endpointRoutes, m_record.leakRoutes), false,
                               &errors);
        if (!self)
            co_return false;
        if (!ok)
            *whyNot = QStringLiteral("the addresses and routes could not be set: %1").arg(errors.left(200));
    }
    steps.append(stepTimer.restart());

    if (ok && !(plan.dns.isEmpty() && plan.searchDomains.isEmpty())) {
        m_record.dns = m_dns.activeBackend();
        saveRecord();
        ok = co_await m_dns.apply(m_record.dns, m_interface, plan.dns, plan.searchDomains);
        if (!self)
            co_return false;
        if (!ok)
            *whyNot = QStringLiteral("the name servers could not be set");
    }
    steps.append(stepTimer.restart());
    std::fprintf(stderr, "tirvo-tunneld: %s engine %lld ms, settings %lld ms, addresses and routes %lld ms, names %lld ms\n",
                 qPrintable(m_interface), steps.value(0), steps.value(1), steps.value(2), steps.value(3));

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
    const TunnelRecord record = m_record;
    co_await m_dns.undo(record.dns, record.interfaceName);
    if (!self)
        co_return;
    co_await runBatch(routes::downBatch(record.endpointRoutes, record.leakRoutes), true);
    if (!self)
        co_return;
    co_await m_engine.stop(record);
    if (!self)
        co_return;
    m_record = TunnelRecord{};
    QFile::remove(m_recordPath);
    m_tearingDown = false;
}

QCoro::Task<bool> TunnelSetup::recover()
{
    const std::optional<TunnelRecord> record = TunnelRecord::load(m_recordPath);
    if (!record || record->interfaceName != m_interface) {
        QFile::remove(m_recordPath);
        co_return false;
    }
    m_record = *record;
    if (linkExists() && TunnelEngine::isAlive(m_record))
        co_return true;
    co_await tearDown();
    co_return false;
}

} // namespace tirvo::tunneld
