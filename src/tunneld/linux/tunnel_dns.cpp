#include "tunneld/linux/tunnel_dns.h"

#include "tunneld/linux/process_runner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <vector>

namespace tirvo::tunneld {

namespace {

constexpr int kToolTimeoutMs = 10000;
// Taking the names back is quick when it works (tens of milliseconds). All of it gets this
// long, and a tool that overruns it gets the runner's grace to end: a stop that waits for a
// hanging tool is over within the client's wait for a stop (6 s), and a request that waits
// behind it within the client's limit for an answer (10 s). What was not taken back stays
// recorded and is tried again at the next request.
constexpr int kUndoTimeoutMs = 2500;

bool namesOnlyResolvedStub(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QStringList servers;
    for (const QByteArray &line : file.read(64 * 1024).split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 2 && fields[0] == "nameserver")
            servers.append(QString::fromLatin1(fields[1]));
    }
    return !servers.isEmpty() && servers.count(u"127.0.0.53"_qs) == servers.size();
}

// The coroutines below keep what they need in their own frames: nothing of the TunnelDns is
// touched once a tool has been waited for.
QCoro::Task<bool> run(QString program, QStringList arguments, QProcessEnvironment environment, QByteArray input = {},
                      int timeoutMs = kToolTimeoutMs)
{
    const ProcessResult result = co_await runProcess(program, arguments, environment, timeoutMs, std::move(input));
    co_return result.ran && result.exitCode == 0;
}

} // namespace

TunnelRecord::Dns TunnelDns::activeBackend() const
{
    if (!QFileInfo(m_tools.resolvectl).isExecutable())
        return TunnelRecord::Dns::Resolvconf;
    const QFileInfo resolvConf(m_tools.resolvConfPath);
    const bool linkedToResolved = resolvConf.isSymLink()
            && resolvConf.symLinkTarget().startsWith(QStringLiteral("/run/systemd/resolve/"));
    return linkedToResolved || namesOnlyResolvedStub(m_tools.resolvConfPath) ? TunnelRecord::Dns::Resolved
                                                                          : TunnelRecord::Dns::Resolvconf;
}

QString TunnelDns::resolvconfName(const QString &link) const
{
    return QFileInfo::exists(m_tools.interfaceOrderPath) ? QStringLiteral("tun.") + link : link;
}

QByteArray TunnelDns::resolvconfText(const QStringList &servers, const QStringList &searchDomains)
{
    QByteArray text;
    for (const QString &server : servers)
        text += "nameserver " + server.toLatin1() + '\n';
    if (!searchDomains.isEmpty())
        text += "search " + searchDomains.join(u' ').toLatin1() + '\n';
    return text;
}


QCoro::Task<bool> TunnelDns::apply(TunnelRecord::Dns backend, QString link, QStringList servers, QStringList searchDomains)
{
    const Tools tools = m_tools;
    if (backend == TunnelRecord::Dns::Resolved) {
        // The tunnel's servers answer every name ("~."), its search domains are searched.
        QStringList domains{u"~."_qs};
        domains += searchDomains;
        const QStringList setServers = QStringList{u"dns"_qs, link} + servers;
        // After "--" a domain that starts with "-" is a domain, never an option.
        const QStringList setDomains = QStringList{u"domain"_qs, link, u"--"_qs} + domains;
        const QStringList setDefault{u"default-route"_qs, link, u"yes"_qs};
        // Three settings of one link that do not depend on each other: set side by side.
        std::vector<QCoro::Task<bool>> settings;
        for (const QStringList &arguments : {setServers, setDomains, setDefault})
            settings.push_back(run(tools.resolvectl, arguments, tools.environment));
        bool done = true;
        for (QCoro::Task<bool> &setting : settings)
            done = co_await std::move(setting) && done;
        co_return done;
    }
    if (backend == TunnelRecord::Dns::Resolvconf) {
        const QStringList add{u"-a"_qs, resolvconfName(link), u"-m"_qs, u"0"_qs, u"-x"_qs};
        const bool done = co_await run(tools.resolvconf, add, tools.environment, resolvconfText(servers, searchDomains));
        co_return done;
    }
    co_return true;
}

QCoro::Task<bool> TunnelDns::undo(TunnelRecord::Dns backend, QString link)
{
    const Tools tools = m_tools;
    if (backend == TunnelRecord::Dns::Resolved) {
        if (!QFileInfo::exists(QDir(tools.linkFolder).filePath(link)) || !QFileInfo(tools.resolvectl).isExecutable())
            co_return true;
        const QStringList revert{u"revert"_qs, link};
        const bool done = co_await run(tools.resolvectl, revert, tools.environment, {}, kUndoTimeoutMs);
        co_return done;
    }
    if (backend == TunnelRecord::Dns::Resolvconf) {
        // Helpers before the record name above registered the bare link name: a tunnel taken
        // over from one of them is undone under that name too (removing a name that is not
        // registered is harmless to both resolvconfs).
        QStringList names{resolvconfName(link)};
        if (names.first() != link)
            names.append(link);
        // One after the other (resolvconf serialises its runs anyway), within one limit.
        QElapsedTimer spent;
        spent.start();
        bool done = true;
        for (const QString &name : names) {
            const int left = kUndoTimeoutMs - int(spent.elapsed());
            if (left <= 0) {
                done = false;
                break;
            }
            const QStringList remove{u"-d"_qs, name, u"-f"_qs};
            const bool removed = co_await run(tools.resolvconf, remove, tools.environment, {}, left);
            done = removed && done;
        }
        co_return done;
    }
    co_return true;
}

} // namespace tirvo::tunneld
