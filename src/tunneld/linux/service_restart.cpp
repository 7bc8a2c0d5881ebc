/*
 * Finds out whether systemd has a restart queued for the service this process runs in. The cgroup
 * text yields the unit name, which is then looked for in systemctl's job list. A failure at any
 * step gives false.
 */
#include "tunneld/linux/service_restart.h"

#include "tunneld/linux/process_runner.h"

#include <QByteArrayView>
#include <QFile>

namespace tirvo::tunneld {

QString serviceUnitOf(const QByteArray &cgroupText)
{
    for (const QByteArray &line : cgroupText.split('\n')) {
        // The unified hierarchy's line: "0::PATH".
        if (!line.startsWith("0::"))
            continue;
        constexpr QByteArrayView kSuffix(".service");
        // From "0::/system.slice/tirvo-tunneld.service" this leaves "tirvo-tunneld.service".
        const QByteArray leaf = line.mid(line.lastIndexOf('/') + 1).trimmed();
        // The size check turns down a leaf that is nothing but the suffix.
        if (leaf.endsWith(kSuffix) && leaf.size() > kSuffix.size())
            return QString::fromUtf8(leaf);
    }
    return {};
}

bool restartListed(const QByteArray &jobs, const QString &unit)
{
    const QByteArray name = unit.toUtf8();
    for (const QByteArray &line : jobs.split('\n')) {
        // JOB UNIT TYPE STATE
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Since simplified folds the column padding, "123 tirvo-tunneld.service restart waiting"
        // splits into exactly four fields. The state is not compared, so waiting and running jobs
        // both count.
        if (fields.size() >= 3 && fields[1] == name && fields[2] == "restart")
            return true;
    }
    return false;
}

QCoro::Task<bool> serviceIsRestarting(QString toolDir, QString cgroupPath)
{
    QFile cgroup(cgroupPath);
    if (!cgroup.open(QIODevice::ReadOnly))
        co_return false;
    const QString unit = serviceUnitOf(cgroup.read(64 * 1024));
    const QString systemctl = findTool(QStringLiteral("systemctl"), toolDir);
    if (unit.isEmpty() || systemctl.isEmpty())
        co_return false;
    const QStringList listJobs{u"list-jobs"_qs, u"--no-legend"_qs, u"--no-pager"_qs};
    const ProcessResult jobs = co_await runProcess(systemctl, listJobs, toolEnvironment(), 2000);
    const bool restarting = jobs.ran && jobs.exitCode == 0 && restartListed(jobs.output, unit);
    co_return restarting;
}

} // namespace tirvo::tunneld
