#pragma once

#include "tunneld/core/tunnel_platform.h"

#include <QString>

#include <memory>

namespace tirvo::tunneld::win {

class WfpGuards;
class WfpKillSwitch;
class WindowsNetworkChanges;
class WireGuardEngine;

// This boot, as a text that stays the same until the machine starts again: its start, in
// seconds since the epoch, rounded so that the clock's own drift does not change it.
QString bootId();
// Whether a record's boot (bootId() when it was made) is this one: within a minute, as a
// clock set meanwhile may move it.
bool isThisBoot(const QString &recordedBoot);

// A folder that only SYSTEM and the Administrators may use, made so when absent with the
// folders above it (one that is there keeps its own access). False when it cannot be had.
bool makePrivateFolder(const QString &path);

// The service's machine on Windows: wireguard-nt's adapter (windows/wireguard_engine.h),
// addresses, routes and name servers through IP Helper (windows/ip_helper.h), the guards and
// the kill switch as filters of the filtering platform (windows/wfp_filters.h), the network's
// changes from IP Helper's notifications.
class WindowsPlatform : public TunnelPlatform
{
public:
    struct Options
    {
        QString
            programFolder; // the service's own folder: the engine's DLL is taken from there only
        QString dataFolder; // %ProgramData%\TIRVO VPN: records and the log, administrators only
        bool requireSignedEngine = true; // a release build loads only a DLL with a valid signature
        bool blockIpv6Leaks = true;
    };

    explicit WindowsPlatform(Options options);
    ~WindowsPlatform() override;

    bool prepare(QString *error) const override;
    bool makePrivateFolder(const QString &path) const override;
    std::unique_ptr<TunnelLink> makeLink(
        const QString &interfaceName, const QString &recordPath) override;
    KillSwitchRules &killSwitch() override;
    NetworkChanges &networkChanges() override;
    qint64 bootClockMs() const override;
    QCoro::Task<QList<std::optional<double>>> roundTrips(QList<QHostAddress> hosts) override;

private:
    Options m_options;
    // Loaded once, at start; why not, when it could not be.
    std::unique_ptr<WireGuardEngine> m_engine;
    QString m_engineError;
    std::unique_ptr<WfpGuards> m_guards;
    std::unique_ptr<WfpKillSwitch> m_killSwitch;
    std::unique_ptr<WindowsNetworkChanges> m_network;
};

} // namespace tirvo::tunneld::win
