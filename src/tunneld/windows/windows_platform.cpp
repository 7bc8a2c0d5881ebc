/*
 * Sets up what the tunnels on this machine share, one engine, one set of guards, one kill switch
 * and one network watcher, and lends them out by reference. prepare has to succeed before
 * makeLink, which uses the engine without asking whether it was loaded. The links keep references
 * to the engine and the guards, so they must be gone before the platform is. The boot and folder
 * functions stand outside the class and need no platform.
 */
#include "tunneld/windows/windows_platform.h"

#include "common/icmp_echo.h"
#include "tunneld/windows/network_changes_win.h"
#include "tunneld/windows/pipe_access.h"
#include "tunneld/windows/wfp_filters.h"
#include "tunneld/windows/windows_tunnel_link.h"
#include "tunneld/windows/wireguard_engine.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <windows.h>
// after windows.h, which they need
#include <sddl.h>

namespace tirvo::tunneld::win {

QString bootId()
{
    // GetTickCount64 counts the time asleep too, so the start it gives stays put.
    const qint64 started = QDateTime::currentMSecsSinceEpoch() - qint64(::GetTickCount64());
    // Whole seconds, then down to a multiple of ten: a start at 1700000014999 ms gives 1700000010.
    // A start near such a step can still come out ten apart in two calls, so boots are compared
    // with isThisBoot, not as texts.
    return QString::number(started / 1000 / 10 * 10);
}

bool isThisBoot(const QString &recordedBoot)
{
    bool ok = false;
    const qint64 recorded = recordedBoot.toLongLong(&ok);
    // An empty or garbled text is no number and so never this boot. Against 1700000010, a boot of
    // 1700000070 still matches and one of 1700000080 does not.
    return ok && qAbs(recorded - bootId().toLongLong()) <= 60;
}

WindowsPlatform::WindowsPlatform(Options options)
    : m_options(std::move(options))
    , m_engine(WireGuardEngine::load(
          { m_options.programFolder, m_options.requireSignedEngine }, &m_engineError))
    , m_guards(std::make_unique<WfpGuards>())
    , m_killSwitch(std::make_unique<WfpKillSwitch>(
          QDir(m_options.dataFolder).filePath(u"kill-switch.boot"_qs),
          QString::fromLatin1(WindowsTunnelLink::kAdapterName)))
    , m_network(std::make_unique<WindowsNetworkChanges>())
{ }

// Defined here, where the members' classes are complete; the header only declares them, and
// unique_ptr cannot delete an incomplete type.
WindowsPlatform::~WindowsPlatform() = default;

bool WindowsPlatform::prepare(QString *error) const
{
    if (!m_engine) {
        *error = u"the WireGuard engine cannot be used: "_qs + m_engineError;
        return false;
    }
    return makePrivateFolder(m_options.dataFolder);
}

std::unique_ptr<TunnelLink> WindowsPlatform::makeLink(
    const QString &interfaceName, const QString &recordPath)
{
    return std::make_unique<WindowsTunnelLink>(
        interfaceName, recordPath, *m_engine, *m_guards, m_options.blockIpv6Leaks);
}

KillSwitchRules &WindowsPlatform::killSwitch()
{
    return *m_killSwitch;
}

NetworkChanges &WindowsPlatform::networkChanges()
{
    return *m_network;
}

bool WindowsPlatform::makePrivateFolder(const QString &path) const
{
    return win::makePrivateFolder(path);
}

bool makePrivateFolder(const QString &path)
{
    if (QFileInfo(path).isDir())
        return true;
    const QString parent = QFileInfo(path).absolutePath();
    // CreateDirectoryW makes only the last folder of a path, so the missing ones above come first,
    // each with the same descriptor.
    if (!QFileInfo(parent).isDir() && !makePrivateFolder(parent))
        return false;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const QString sddl = privateFolderSddl();
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            reinterpret_cast<LPCWSTR>(sddl.utf16()), SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor;
    const QString native = QDir::toNativeSeparators(path);
    // The last error is read before LocalFree, which could change it. A folder that somebody else
    // made since the check above counts as made.
    const bool made = ::CreateDirectoryW(reinterpret_cast<LPCWSTR>(native.utf16()), &attributes)
        || ::GetLastError() == ERROR_ALREADY_EXISTS;
    ::LocalFree(descriptor);
    return made;
}

qint64 WindowsPlatform::bootClockMs() const
{
    return qint64(::GetTickCount64());
}

QCoro::Task<QList<std::optional<double>>> WindowsPlatform::roundTrips(QList<QHostAddress> hosts)
{
    // IcmpSendEcho2 needs no right of its own on Windows.
    co_return co_await icmp::measure(std::move(hosts), icmp::SocketKind::Ping);
}

} // namespace tirvo::tunneld::win
