#include "tunneld/tunnel_setup.h"

#include "tunneld/process_runner.h"

#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>

#include <csignal>

namespace tirvo::tunneld {

namespace {

using namespace std::chrono_literals;

QStringList toList(const nlohmann::json &array)
{
    QStringList out;
    if (array.is_array()) {
        for (const auto &item : array) {
            if (item.is_string())
                out.append(QString::fromStdString(item.get<std::string>()));
        }
    }
    return out;
}

qint64 enginePidOf(const nlohmann::json &record)
{
    const auto pid = record.find("enginePid");
    return pid != record.end() && pid->is_number_integer() ? pid->get<qint64>() : 0;
}

bool writePrivate(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Readable by root alone before a byte of it is written.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) && file.write(bytes) == bytes.size()
            && file.flush();
}

} // namespace

TunnelSetup::TunnelSetup(QString interfaceName, QString recordPath, QString workDir, Tools tools, bool blockIpv6Leaks,
                         QObject *parent)
    : QObject(parent),
      m_interface(std::move(interfaceName)),
      m_recordPath(std::move(recordPath)),
      m_workDir(std::move(workDir)),
      m_tools(std::move(tools)),
      m_blockIpv6Leaks(blockIpv6Leaks)
{
}

TunnelSetup::~TunnelSetup()
{
    if (m_engine) {
        // The tunnel outlives the helper only through its record; an engine of ours that is
        // still running keeps serving it until the next helper takes over.
        m_engine->disconnect(this);
        m_engine.release()->setParent(nullptr);
    }
}

void TunnelSetup::saveRecord()
{
    QSaveFile file(m_recordPath);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return;
    file.write(QByteArray::fromStdString(m_record.dump()));
    file.commit();
}

QCoro::Task<bool> TunnelSetup::run(QStringList arguments, QString *errors, QByteArray input)
{
    const QString program = arguments.takeFirst();
    const ProcessResult result = co_await runProcess(program, arguments, m_tools.environment, 10000, std::move(input));
    if (errors)
        *errors = QString::fromUtf8(result.errors).trimmed().section(u'\n', -1);
    co_return result.ran && result.exitCode == 0;
}

bool TunnelSetup::linkExists() const
{
    return QFileInfo::exists(QStringLiteral("/sys/class/net/") + m_interface);
}

QCoro::Task<bool> TunnelSetup::startEngine(QString *whyNot)
{
    // The kernel's WireGuard when it has it; else wireguard-go in the foreground, as this
    // helper's own child, so that its death is seen at once.
    const QStringList addLink{m_tools.ip, u"link"_qs, u"add"_qs, m_interface, u"type"_qs, u"wireguard"_qs};
    if (co_await run(addLink)) {
        m_record["userspace"] = false;
        co_return true;
    }
    auto engine = std::make_unique<QProcess>();
    QProcessEnvironment env = m_tools.environment;
    env.insert(QStringLiteral("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD"), QStringLiteral("1"));
    engine->setProcessEnvironment(env);
    engine->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    engine->setStandardOutputFile(QProcess::nullDevice());
    engine->start(m_tools.wireguardGo, {u"-f"_qs, m_interface});
    if (!engine->waitForStarted(3000)) {
        *whyNot = QStringLiteral("the WireGuard engine could not be started");
        co_return false;
    }
    m_record["userspace"] = true;
    m_record["enginePid"] = qint64(engine->processId());
    QPointer<TunnelSetup> self(this);
    connect(engine.get(), &QProcess::finished, this, [this] {
        if (!m_tearingDown && isUp())
            emit lost();
    });
    m_engine = std::move(engine);
    for (int i = 0; i < 300 && !linkExists(); ++i) {
        co_await QCoro::sleepFor(10ms);
        if (!self)
            co_return false;
        if (m_engine && m_engine->state() == QProcess::NotRunning)
            break;
    }
    if (!linkExists()) {
        *whyNot = QStringLiteral("the WireGuard engine did not make the interface");
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> TunnelSetup::bringUp(TunnelPlan plan, QString *whyNot)
{
    QPointer<TunnelSetup> self(this);
    // A link of that name that this helper did not make is never touched.
    if (linkExists()) {
        *whyNot = QStringLiteral("an interface named %1 already exists").arg(m_interface);
        co_return false;
    }
    m_record = Json{{"interface", m_interface.toStdString()}};
    saveRecord();

    bool ok = co_await startEngine(whyNot);
    if (!self)
        co_return false;
    saveRecord();

    // WireGuard's own settings, from a file only root can read, removed at once.
    const QString wgFile = QDir(m_workDir).filePath(m_interface + QStringLiteral(".wg"));
    if (ok) {
        ok = writePrivate(wgFile, plan.wgConfig.toUtf8());
        if (!ok)
            *whyNot = QStringLiteral("cannot write the WireGuard settings");
    }
    if (ok) {
        QString errors;
        const QStringList setconf{m_tools.wg, u"setconf"_qs, m_interface, wgFile};
        ok = co_await run(setconf, &errors);
        QFile::remove(wgFile);
        if (!self)
            co_return false;
        if (!ok)
            *whyNot = QStringLiteral("the WireGuard settings were refused");
    }

    // Each endpoint stays reachable outside the tunnel, through the route it had before.
    QStringList batch;
    Json endpointRoutes = Json::array();
    if (ok) {
        const QStringList showEndpoints{u"show"_qs, m_interface, u"endpoints"_qs};
        const ProcessResult shown = co_await runProcess(m_tools.wg, showEndpoints, m_tools.environment, 5000);
        if (!self)
            co_return false;
        for (const QByteArray &line : shown.output.split('\n')) {
            const QString endpoint = QString::fromUtf8(line.split('\t').value(1)).trimmed();
            const qsizetype colon = endpoint.lastIndexOf(u':');
            QString host = endpoint.left(colon);
            if (host.startsWith(u'[') && host.endsWith(u']'))
                host = host.mid(1, host.size() - 2);
            const QHostAddress address(host);
            if (colon <= 0 || address.isNull())
                continue;
            const QString prefix = host + (address.protocol() == QAbstractSocket::IPv6Protocol ? u"/128"_qs : u"/32"_qs);
            const QStringList showExact{u"route"_qs, u"show"_qs, u"exact"_qs, prefix};
            const ProcessResult existing = co_await runProcess(m_tools.ip, showExact, m_tools.environment, 5000);
            if (!self)
                co_return false;
            if (!existing.output.trimmed().isEmpty())
                continue; // the machine's own route; left alone
            const QStringList routeGet{u"route"_qs, u"get"_qs, host};
            const ProcessResult route = co_await runProcess(m_tools.ip, routeGet, m_tools.environment, 5000);
            if (!self)
                co_return false;
            const QString text = QString::fromUtf8(route.output);
            const QString via = QRegularExpression(QStringLiteral(R"(\bvia (\S+))")).match(text).captured(1);
            const QString dev = QRegularExpression(QStringLiteral(R"(\bdev (\S+))")).match(text).captured(1);
            if (dev.isEmpty() || dev == m_interface)
                continue;
            const QString spec = prefix + (via.isEmpty() ? QString() : u" via "_qs + via) + u" dev "_qs + dev;
            batch.append(u"route add "_qs + spec);
            endpointRoutes.push_back(spec.toStdString());
        }
        if (!self)
            co_return false;
    }

    // Addresses, MTU, link up and every route in one process.
    Json leakRoutes = Json::array();
    if (ok) {
        for (const QString &address : plan.addresses)
            batch.append(QStringLiteral("address add %1 dev %2").arg(address, m_interface));
        batch.append(QStringLiteral("link set dev %1 mtu %2 up").arg(m_interface).arg(plan.mtu));
        bool routesIpv6 = false;
        for (const QString &route : plan.routes) {
            batch.append(QStringLiteral("route add %1 dev %2").arg(route, m_interface));
            routesIpv6 = routesIpv6 || route.contains(u':');
        }
        // Without IPv6 of its own, the tunnel would let IPv6 leave outside it: refuse global
        // IPv6 while it is up (link-local and on-link traffic keep their own routes).
        if (m_blockIpv6Leaks && !plan.hasIpv6Address && !routesIpv6) {
            for (const QString &half : {u"::/1"_qs, u"8000::/1"_qs}) {
                const QStringList showHalf{u"-6"_qs, u"route"_qs, u"show"_qs, u"exact"_qs, half};
                const ProcessResult existing = co_await runProcess(m_tools.ip, showHalf, m_tools.environment, 5000);
                if (!self)
                    co_return false;
                if (!existing.output.trimmed().isEmpty())
                    continue;
                batch.append(u"route add unreachable "_qs + half);
                leakRoutes.push_back(half.toStdString());
            }
        }
        // Recorded before they exist: undoing one that never came is harmless.
        m_record["endpointRoutes"] = endpointRoutes;
        m_record["leakRoutes"] = leakRoutes;
        saveRecord();
        const QString batchFile = QDir(m_workDir).filePath(m_interface + QStringLiteral(".batch"));
        ok = writePrivate(batchFile, batch.join(u'\n').toUtf8() + '\n');
        QString errors;
        if (ok)
        {
            const QStringList runBatch{m_tools.ip, u"-batch"_qs, batchFile};
            ok = co_await run(runBatch, &errors);
        }
        QFile::remove(batchFile);
        if (!ok)
            *whyNot = QStringLiteral("the addresses and routes could not be set: %1").arg(errors.left(200));
        if (!self)
            co_return false;
    }

    // Name servers through resolvconf.
    if (ok && !(plan.dns.isEmpty() && plan.searchDomains.isEmpty())) {
        QByteArray resolv;
        for (const QString &server : plan.dns)
            resolv += "nameserver " + server.toLatin1() + '\n';
        if (!plan.searchDomains.isEmpty())
            resolv += "search " + plan.searchDomains.join(u' ').toLatin1() + '\n';
        m_record["dns"] = m_interface.toStdString();
        saveRecord();
        const QStringList addDns{m_tools.resolvconf, u"-a"_qs, m_interface, u"-m"_qs, u"0"_qs, u"-x"_qs};
        ok = co_await run(addDns, nullptr, resolv);
        if (!ok)
            *whyNot = QStringLiteral("the name servers could not be set");
        if (!self)
            co_return false;
    }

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
    const Json record = m_record;
    if (record.contains("dns") && record["dns"].is_string()) {
        const QStringList deleteDns{m_tools.resolvconf, u"-d"_qs, QString::fromStdString(record["dns"].get<std::string>()),
                                    u"-f"_qs};
        co_await run(deleteDns);
        if (!self)
            co_return;
    }
    for (const QString &half : toList(record.value("leakRoutes", Json::array()))) {
        const QStringList deleteLeak{m_tools.ip, u"-6"_qs, u"route"_qs, u"del"_qs, u"unreachable"_qs, half};
        co_await run(deleteLeak);
        if (!self)
            co_return;
    }
    for (const QString &spec : toList(record.value("endpointRoutes", Json::array()))) {
        const QStringList deleteRoute = QStringList{m_tools.ip, u"route"_qs, u"del"_qs} + spec.split(u' ');
        co_await run(deleteRoute);
        if (!self)
            co_return;
    }
    if (!self)
        co_return;
    // The link, which this helper made (the record exists only then).
    if (m_engine && m_engine->state() != QProcess::NotRunning) {
        m_engine->terminate();
        if (!co_await qCoro(*m_engine).waitForFinished(3000ms))
            m_engine->kill();
    } else if (const qint64 pid = enginePidOf(record); pid > 1) {
        // An engine a previous helper started.
        ::kill(pid_t(pid), SIGTERM);
    }
    if (!self)
        co_return;
    for (int i = 0; i < 100 && linkExists(); ++i)
        co_await QCoro::sleepFor(10ms);
    {
        const QStringList deleteLink{m_tools.ip, u"link"_qs, u"delete"_qs, u"dev"_qs, m_interface};
        if (linkExists())
            co_await run(deleteLink);
    }
    if (!self)
        co_return;
    m_engine.reset();
    m_record = Json::object();
    QFile::remove(m_recordPath);
    m_tearingDown = false;
}

QCoro::Task<bool> TunnelSetup::recover()
{
    QFile file(m_recordPath);
    if (!file.open(QIODevice::ReadOnly))
        co_return false;
    const Json record = Json::parse(file.readAll().toStdString(), nullptr, false);
    file.close();
    if (!record.is_object() || record.value("interface", std::string()) != m_interface.toStdString()) {
        QFile::remove(m_recordPath);
        co_return false;
    }
    m_record = record;
    const bool userspace = record.contains("userspace") && record["userspace"].is_boolean() && record["userspace"].get<bool>();
    const qint64 pid = enginePidOf(record);
    const bool engineAlive = !userspace || (pid > 1 && ::kill(pid_t(pid), 0) == 0);
    if (linkExists() && engineAlive)
        co_return true;
    co_await tearDown();
    co_return false;
}

} // namespace tirvo::tunneld
