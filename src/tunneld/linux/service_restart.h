#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

namespace tirvo::tunneld {

// Under systemd a SIGTERM is either a stop or the first half of a restart. A stop takes the
// tunnel down; in a restart the helper leaves the tunnel and its record, and the new helper
// takes them over, as after a reload. These tell the two apart.

// The service unit a process runs in, from the text of its /proc/PID/cgroup
// ("0::/system.slice/tirvo-tunneld.service"); empty outside a service.
QString serviceUnitOf(const QByteArray &cgroupText);

// Whether `jobs` (the output of `systemctl list-jobs --no-legend`) holds a restart of `unit`.
bool restartListed(const QByteArray &jobs, const QString &unit);

// Whether systemd is restarting this process's own service now (its unit read from
// `cgroupPath`). False outside a service, and when systemctl (looked up as the helper's other
// tools) cannot tell within two seconds: the tunnel is then taken down, as a stop does.
QCoro::Task<bool> serviceIsRestarting(QString toolDir, QString cgroupPath = QStringLiteral("/proc/self/cgroup"));

} // namespace tirvo::tunneld
