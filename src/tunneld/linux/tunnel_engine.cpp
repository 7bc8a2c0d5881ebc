#include "tunneld/linux/tunnel_engine.h"

#include "tunneld/linux/netlink.h"
#include "tunneld/linux/process_runner.h"

#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>

namespace tirvo::tunneld {

namespace {

using namespace std::chrono_literals;

// Set once the kernel said it has no WireGuard, so later starts go straight to wireguard-go.
bool g_kernelLacksWireGuard = false;

bool writePrivate(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Readable by root alone before a byte of it is written.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) && file.write(bytes) == bytes.size()
            && file.flush();
}

} // namespace

qint64 TunnelEngine::processStart(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return 0;
    // "PID (name) state ppid …": the name may hold anything, so fields count from its end;
    // the start time is the 22nd field, the 20th after the name.
    const QByteArray text = stat.read(4096);
    const qsizetype nameEnd = text.lastIndexOf(')');
    if (nameEnd < 0)
        return 0;
    const QList<QByteArray> fields = text.mid(nameEnd + 2).split(' ');
    return fields.size() > 19 ? fields[19].toLongLong() : 0;
}

bool TunnelEngine::isEngineProcess(qint64 pid, const QString &interfaceName, qint64 startTime)
{
    if (pid <= 1)
        return false;
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    // Root's own process, running a root-owned program named wireguard-go (a name in argv
    // is anyone's to choose), started when the record says: a recorded pid may since have
    // been given to another process, which must never get our signal.
    struct stat owner {};
    if (::stat(QFile::encodeName(proc).constData(), &owner) != 0 || owner.st_uid != 0)
        return false;
    QString program = QFileInfo(proc + u"/exe"_qs).symLinkTarget();
    if (program.endsWith(u" (deleted)"_qs)) // replaced by an upgrade while it runs
        program.chop(10);
    struct stat binary {};
    if (QFileInfo(program).fileName() != u"wireguard-go"_qs
        || (::stat(QFile::encodeName(program).constData(), &binary) == 0 && binary.st_uid != 0))
        return false;
    if (startTime > 0 && processStart(pid) != startTime)
        return false;
    QFile cmdline(proc + u"/cmdline"_qs);
    if (!cmdline.open(QIODevice::ReadOnly))
        return false;
    return cmdline.read(4096).split('\0').mid(1).contains(interfaceName.toLatin1());
}

TunnelEngine::TunnelEngine(QString interfaceName, Tools tools, QObject *parent)
    : QObject(parent), m_interface(std::move(interfaceName)), m_tools(std::move(tools))
{
}

TunnelEngine::~TunnelEngine()
{
    if (m_child) {
        m_child->disconnect(this);
        m_child.release()->setParent(nullptr);
    }
}

bool TunnelEngine::linkExists() const
{
    return QFileInfo::exists(QStringLiteral("/sys/class/net/") + m_interface);
}

bool TunnelEngine::addKernelLink()
{
    ifinfomsg header{};
    netlink::Request request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, &header, sizeof header);
    const QByteArray name = m_interface.toLatin1();
    request.put(IFLA_IFNAME, name.constData(), std::size_t(name.size()) + 1);
    const std::size_t info = request.beginNested(IFLA_LINKINFO);
    request.put(IFLA_INFO_KIND, "wireguard", sizeof "wireguard");
    request.endNested(info);
    return netlink::exchange(NETLINK_ROUTE, request, [](const nlmsghdr *) { });
}

bool TunnelEngine::deleteLink()
{
    ifinfomsg header{};
    netlink::Request request(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK, &header, sizeof header);
    const QByteArray name = m_interface.toLatin1();
    request.put(IFLA_IFNAME, name.constData(), std::size_t(name.size()) + 1);
    return netlink::exchange(NETLINK_ROUTE, request, [](const nlmsghdr *) { });
}

QCoro::Task<bool> TunnelEngine::start(TunnelRecord *record, std::function<bool()> saveRecord, QString *whyNot)
{
    if (!g_kernelLacksWireGuard) {
        if (addKernelLink()) {
            record->userspace = false;
            std::fprintf(stderr, "tirvo-tunneld: %s engine: the kernel's WireGuard (link made over rtnetlink)\n",
                         qPrintable(m_interface));
            co_return true;
        }
        g_kernelLacksWireGuard = !linkExists();
    }
    const bool started = co_await startUserspace(record, std::move(saveRecord), whyNot);
    co_return started;
}

QCoro::Task<bool> TunnelEngine::startUserspace(TunnelRecord *record, std::function<bool()> saveRecord, QString *whyNot)
{
    QPointer<TunnelEngine> self(this);
    auto child = std::make_unique<QProcess>();
    QProcessEnvironment env = m_tools.environment;
    env.insert(QStringLiteral("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD"), QStringLiteral("1"));
    // Without it wireguard-go boxes a notice into the journal on every start that the kernel
    // module would serve better; this helper tried the kernel first and chose it knowingly.
    env.insert(QStringLiteral("WG_PROCESS_FOREGROUND"), QStringLiteral("1"));
    child->setProcessEnvironment(env);
    child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child->setStandardOutputFile(QProcess::nullDevice());
    child->setWorkingDirectory(u"/"_qs);
    if (QDir::isAbsolutePath(m_tools.wireguardGo))
        child->start(m_tools.wireguardGo, {u"-f"_qs, m_interface});
    // Recorded the moment it is forked, before anything is awaited: a helper killed from here
    // on leaves a record that names the engine (and so its link) for the next one to end.
    if (child->processId() > 0) {
        record->userspace = true;
        record->enginePid = child->processId();
        record->engineStart = processStart(record->enginePid);
        if (!saveRecord()) {
            child->kill();
            child->waitForFinished(1000);
            *whyNot = QStringLiteral("the helper cannot write its record of the tunnel");
            co_return false;
        }
    }
    const bool running = co_await waitForStart(child.get(), 3000ms);
    if (!self)
        co_return false;
    if (!running) {
        std::fprintf(stderr, "tirvo-tunneld: cannot start wireguard-go (%s): %s\n", qPrintable(m_tools.wireguardGo),
                     qPrintable(child->errorString()));
        if (child->state() != QProcess::NotRunning) {
            child->kill();
            child->waitForFinished(1000);
        }
        *whyNot = QStringLiteral("the WireGuard engine could not be started");
        co_return false;
    }
    std::fprintf(stderr, "tirvo-tunneld: %s engine: wireguard-go (pid %lld)\n", qPrintable(m_interface),
                 record->enginePid);
    connect(child.get(), &QProcess::finished, this, [this] {
        if (!m_stopping)
            emit exited();
    });
    m_child = std::move(child);
    // Ready once its control socket answers (the link comes a moment before).
    for (int i = 0; i < 1000; ++i) {
        if (linkExists() && QFileInfo::exists(engine_state::userspaceSocket(m_interface))) {
            const bool answers = (co_await engine_state::readUserspaceAsync(engine_state::userspaceSocket(m_interface), kAnswerWithin)).has_value();
            if (!self)
                co_return false;
            if (answers)
                co_return true;
        }
        if (m_child->state() == QProcess::NotRunning)
            break;
        co_await QCoro::sleepFor(2ms);
        if (!self)
            co_return false;
    }
    *whyNot = QStringLiteral("the WireGuard engine did not make the interface");
    co_return false;
}

QCoro::Task<bool> TunnelEngine::configure(QString wgConfig, QString workDir, QString *whyNot)
{
    const QString file = QDir(workDir).filePath(m_interface + QStringLiteral(".wg"));
    if (!writePrivate(file, wgConfig.toUtf8())) {
        QFile::remove(file);
        *whyNot = QStringLiteral("cannot write the WireGuard settings");
        co_return false;
    }
    const QStringList setconf{u"setconf"_qs, m_interface, file};
    const ProcessResult result = co_await runProcess(m_tools.wg, setconf, m_tools.environment, 10000);
    QFile::remove(file);
    if (!result.ran || result.exitCode != 0) {
        *whyNot = QStringLiteral("the WireGuard settings were refused");
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> TunnelEngine::renewSession()
{
    // Taken before the first wait: the engine may be gone by the second.
    const Tools tools = m_tools;
    const QStringList showconf{u"showconf"_qs, m_interface};
    const QStringList setconf{u"setconf"_qs, m_interface, u"/dev/stdin"_qs};
    const ProcessResult shown = co_await runProcess(tools.wg, showconf, tools.environment, 5000);
    if (!shown.ran || shown.exitCode != 0 || shown.output.isEmpty())
        co_return false;
    const ProcessResult set = co_await runProcess(tools.wg, setconf, tools.environment, 5000, shown.output);
    co_return set.ran && set.exitCode == 0;
}

QCoro::Task<> TunnelEngine::stop(TunnelRecord record)
{
    QPointer<TunnelEngine> self(this);
    m_stopping = true;
    if (m_child && m_child->state() != QProcess::NotRunning) {
        m_child->terminate();
        if (!co_await qCoro(*m_child).waitForFinished(3000ms) && self) {
            // A stopped or stuck engine: SIGKILL ends it at once, and it is reaped here.
            m_child->kill();
            co_await qCoro(*m_child).waitForFinished(1000ms);
        }
    } else if (record.userspace && !m_child && isEngineProcess(record.enginePid, m_interface, record.engineStart)) {
        // An engine an earlier helper started.
        ::kill(pid_t(record.enginePid), SIGTERM);
    }
    if (!self)
        co_return;
    // wireguard-go takes its link with it (a link of that name that outlives it is someone
    // else's); the kernel's link is deleted here.
    for (int i = 0; i < 100 && record.userspace && linkExists(); ++i) {
        co_await QCoro::sleepFor(10ms);
        if (!self)
            co_return;
    }
    if (!record.userspace && linkExists()) {
        const bool deleted = deleteLink();
        std::fprintf(stderr, "tirvo-tunneld: %s: the kernel's link %s\n", qPrintable(m_interface),
                     deleted ? "deleted" : "could not be deleted");
    }
    m_child.reset();
    m_stopping = false;
}

bool TunnelEngine::isAlive(const TunnelRecord &record)
{
    return !record.userspace || isEngineProcess(record.enginePid, record.interfaceName, record.engineStart);
}

QCoro::Task<std::optional<QList<PeerState>>> TunnelEngine::readPeers(bool userspace) const
{
    if (!userspace)
        co_return engine_state::readKernel(m_interface); // the kernel answers at once
    const QString socketPath = engine_state::userspaceSocket(m_interface);
    co_return co_await engine_state::readUserspaceAsync(socketPath, kAnswerWithin);
}

} // namespace tirvo::tunneld
