#include "tunneld/linux/linux_platform.h"

#include "common/icmp_echo.h"
#include "tunneld/linux/process_runner.h"
#include "tunneld/linux/tunnel_setup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <ctime>

namespace tirvo::tunneld {

LinuxPlatform::LinuxPlatform(Options options) : m_options(std::move(options)), m_killSwitch(m_options.killSwitchRecord) { }

bool LinuxPlatform::prepare(QString *error) const
{
    if (!m_options.toolDir.isEmpty() && !QDir::isAbsolutePath(m_options.toolDir)) {
        *error = QStringLiteral("--tool-dir must be an absolute path");
        return false;
    }
    // Without ip and wg no tunnel comes up: better a clear refusal to start than a request
    // that fails later. The others serve only some machines.
    QStringList missing;
    for (const QString &name : {u"ip"_qs, u"wg"_qs}) {
        if (findTool(name, m_options.toolDir).isEmpty())
            missing.append(name);
    }
    if (!missing.isEmpty()) {
        *error = QStringLiteral("required tools missing: %1").arg(missing.join(u", "_qs));
        return false;
    }
    if (findTool(u"wireguard-go"_qs, m_options.toolDir).isEmpty())
        std::fprintf(stderr, "tirvo-tunneld: wireguard-go is missing: only the kernel's WireGuard can serve a tunnel\n");
    const bool resolvconf = !findTool(u"resolvconf"_qs, m_options.toolDir).isEmpty();
    const bool resolvectl = !findTool(u"resolvectl"_qs, m_options.toolDir).isEmpty();
    if (!resolvconf && !resolvectl)
        std::fprintf(stderr, "tirvo-tunneld: resolvconf and resolvectl are missing: a tunnel with name servers will fail\n");
    else if (!resolvconf)
        std::fprintf(stderr, "tirvo-tunneld: resolvconf is missing: name servers only through systemd-resolved\n");
    if (!makePrivateFolder(m_options.configDir)) {
        *error = QStringLiteral("cannot create %1").arg(m_options.configDir);
        return false;
    }
    return true;
}

bool LinuxPlatform::makePrivateFolder(const QString &path) const
{
    if (QFileInfo::exists(path))
        return true;
    // Only a folder made here gets a mode: one that was there keeps its own.
    return QDir().mkpath(path)
            && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

std::unique_ptr<TunnelLink> LinuxPlatform::makeLink(const QString &interfaceName, const QString &recordPath)
{
    // Tools by their full paths from fixed folders, never from the environment the helper
    // was started with; the tools' own children see the system's folders only.
    const QProcessEnvironment env = toolEnvironment();
    const auto find = [this](const QString &name) { return findTool(name, m_options.toolDir); };
    TunnelSetup::Tools tools;
    tools.ip = find(u"ip"_qs);
    tools.environment = env;
    tools.engine.wg = find(u"wg"_qs);
    tools.engine.wireguardGo = find(u"wireguard-go"_qs);
    tools.engine.environment = env;
    tools.dns.resolvconf = find(u"resolvconf"_qs);
    tools.dns.resolvectl = find(u"resolvectl"_qs);
    tools.dns.environment = env;
    return std::make_unique<TunnelSetup>(interfaceName, recordPath, m_options.configDir, tools, m_options.blockIpv6Leaks);
}

qint64 LinuxPlatform::bootClockMs() const
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

QCoro::Task<QList<std::optional<double>>> LinuxPlatform::roundTrips(QList<QHostAddress> hosts)
{
    // A ping socket where root's group may have one, else the raw socket root may always open.
    const auto kind = icmp::pingSocketsAllowed() ? icmp::SocketKind::Ping : icmp::SocketKind::Raw;
    co_return co_await icmp::measure(std::move(hosts), kind);
}

} // namespace tirvo::tunneld
