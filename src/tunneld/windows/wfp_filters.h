#pragma once

#include "tunneld/core/tunnel_platform.h"
#include "tunneld/windows/filter_plan.h"

#include <QList>
#include <QString>

#include <optional>

namespace tirvo::tunneld::win {

// The service's filters in the Windows Filtering Platform. They are persistent
// (FWPM_FILTER_FLAG_PERSISTENT, under a persistent provider and sublayers of the service's
// own), so that they outlast a service that crashed or was killed, as the Linux helper's
// nftables tables outlast it. Each change is one transaction of the filtering engine: made
// whole, or aborted with nothing of it left.
//
// Two sublayers, so that lifting one set never touches the other: the kill switch's, and the
// guards a running tunnel has (names, IPv6 outside it). Nothing outside them is ever changed.
enum class WfpSublayer { KillSwitch, Guards };

// Why a call into the filtering engine failed: the call, and what it returned.
struct WfpError
{
    QString call;            // "FwpmEngineOpen0"
    unsigned long status = 0;
    // Whether the engine does not have what was called at all (Wine's stubs).
    bool notImplemented() const;
    QString text() const;    // "FwpmEngineOpen0: Access is denied. (5)"
};

// The sublayer's filters made `rules`, whatever it held before (its provider and it made when
// absent). False with the error when the engine refused any part, the old filters standing.
bool applyFilters(WfpSublayer sublayer, const QList<FilterRule> &rules, WfpError *error);
// Every filter of the sublayer deleted, the sublayer too, and the service's provider once no
// sublayer of the service is left. True when none are there afterwards.
bool removeFilters(WfpSublayer sublayer, WfpError *error);
// How many filters the sublayer holds; nothing when the engine cannot be asked.
std::optional<int> filterCount(WfpSublayer sublayer, WfpError *error);

// The kill switch as filters of its own sublayer: applied while a tunnel that asked for it is
// up, and standing when that tunnel dropped unasked, until the user connects or disconnects.
// A small record file says in which boot the service made them: persistent filters come back
// after a restart of the machine, and a set of an earlier boot is not this boot's kill switch.
class WfpKillSwitch : public KillSwitchRules
{
public:
    // `recordPath`: written once the filters are there, removed once they are gone.
    // `adapterName`: the tunnel's adapter as Windows names it (the core's interface name is
    // the client's, "wg0"), permitted while it is there.
    WfpKillSwitch(QString recordPath, QString adapterName);

    bool apply(const KillSwitchSpec &spec, QString *whyNot) override;
    bool lift() override;
    bool present() const override;
    bool recordedThisBoot() const override;

private:
    QString m_recordPath;
    QString m_adapterName;
};

// A running tunnel's guards: applied at its start (guardPlan), lifted at its stop.
class WfpGuards
{
public:
    // An empty plan lifts what stands. False with the reason, nothing changed.
    bool apply(const QList<FilterRule> &rules, QString *whyNot);
    // False only when guards stay.
    bool lift();
    bool present() const;
};

} // namespace tirvo::tunneld::win
