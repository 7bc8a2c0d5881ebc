// tirvo-tunneld: the privileged helper that brings the client's WireGuard tunnel up and
// down. Run as root by the system; serves only the users it is told to serve.
#include "common/run_detached.h"
#include "tunneld/linux/service_restart.h"
#include "tunneld/core/tunnel_daemon.h"
#include "tunneld/linux/linux_platform.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int g_signalPipe[2];

void onSignal(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
}

// A stop takes the tunnel down. The first half of a systemd restart leaves it, with its
// record, to the helper that starts next, which takes it over as after a reload.
QCoro::Task<> shutDown(tirvo::tunneld::TunnelDaemon *daemon, QString toolDir)
{
    const bool restarting = co_await tirvo::tunneld::serviceIsRestarting(toolDir);
    if (restarting) {
        co_await daemon->prepareToBeReplaced();
        std::fprintf(stderr, "tirvo-tunneld: the service is restarting: the tunnel is left to the next helper\n");
    } else {
        co_await daemon->shutdown();
    }
    QCoreApplication::quit();
}

// The program at the path it was started from (after an upgrade, the new one) replaces this
// one in the same process: the tunnel, its engine (a child) and its record stay, and the new
// helper takes them over as after any restart.
QCoro::Task<> replaceSelf(tirvo::tunneld::TunnelDaemon *daemon, QList<QByteArray> arguments, bool *replacing)
{
    co_await daemon->prepareToBeReplaced();
    // Started by a full path (as the unit does): that path, where an upgrade put the new
    // program. Else the running program's own file.
    QByteArray program = arguments.first();
    if (!program.startsWith('/'))
        program = QFile::encodeName(QCoreApplication::applicationFilePath());
    std::vector<char *> argv;
    for (QByteArray &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::fprintf(stderr, "tirvo-tunneld: starting %s afresh, keeping the tunnel\n", program.constData());
    std::fflush(stderr);
    ::execv(program.constData(), argv.data());
    std::fprintf(stderr, "tirvo-tunneld: cannot start %s afresh: %s\n", program.constData(), std::strerror(errno));
    *replacing = false;
    daemon->resume();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tirvo-tunneld"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("TIRVO VPN tunnel helper"));
    parser.addHelpOption();
    const QCommandLineOption socketOption(QStringLiteral("socket"), QStringLiteral("Unix socket path."),
                                          QStringLiteral("path"), QStringLiteral("/run/tirvo-vpn/tunneld.sock"));
    const QCommandLineOption configOption(QStringLiteral("config-dir"),
                                          QStringLiteral("Folder for interface configurations (root only)."),
                                          QStringLiteral("path"), QStringLiteral("/run/tirvo-vpn/tunnels"));
    const QCommandLineOption uidOption(QStringLiteral("allow-uid"), QStringLiteral("A user id that may connect."),
                                       QStringLiteral("uid"));
    const QCommandLineOption userOption(QStringLiteral("allow-user"), QStringLiteral("A user name that may connect."),
                                        QStringLiteral("name"));
    const QCommandLineOption groupOption(QStringLiteral("allow-group"),
                                         QStringLiteral("A group whose members may connect."), QStringLiteral("name"));
    const QCommandLineOption stateOption(QStringLiteral("state-dir"),
                                         QStringLiteral("Folder for the records of what a tunnel changed (root only)."),
                                         QStringLiteral("path"), QStringLiteral("/run/tirvo-tunneld"));
    const QCommandLineOption leakOption(QStringLiteral("no-ipv6-leak-protection"),
                                        QStringLiteral("Let IPv6 leave outside a tunnel that has no IPv6 of its own."));
    const QCommandLineOption toolOption(
            QStringLiteral("tool-dir"),
            QStringLiteral("One absolute folder searched before the system's for ip, wg, wireguard-go, resolvconf and resolvectl."),
            QStringLiteral("path"));
    const QCommandLineOption staleOption(
            QStringLiteral("stale-after"),
            QStringLiteral("Seconds without a handshake before a connected tunnel counts as lost (for tests; default 180)."),
            QStringLiteral("seconds"));
    parser.addOptions({socketOption, configOption, uidOption, userOption, groupOption, stateOption, leakOption, toolOption,
                       staleOption});
    parser.process(app);

    tirvo::tunneld::TunnelDaemon::Options options;
    tirvo::tunneld::LinuxPlatform::Options machine;
    options.socketPath = parser.value(socketOption);
    machine.configDir = parser.value(configOption);
    options.stateDir = parser.value(stateOption);
    // Records once lived in the persistent state folder, where a reboot left them to name
    // links they no longer described; they are read from there once, with the care an
    // unproven record gets. Outside systemd's runtime folder, so that a stop and start of
    // the service (not only a restart) keeps them.
    if (!parser.isSet(stateOption))
        options.legacyStateDir = QStringLiteral("/var/lib/tirvo-vpn");
    options.blockIpv6Leaks = !parser.isSet(leakOption);
    machine.blockIpv6Leaks = options.blockIpv6Leaks;
    machine.toolDir = parser.value(toolOption);
    if (parser.isSet(staleOption)) {
        bool ok = false;
        options.staleAfterSeconds = parser.value(staleOption).toLongLong(&ok);
        if (!ok || options.staleAfterSeconds < 1) {
            std::fprintf(stderr, "tirvo-tunneld: --stale-after takes a number of seconds\n");
            return 2;
        }
    }
    for (const QString &uid : parser.values(uidOption)) {
        bool ok = false;
        const unsigned value = uid.toUInt(&ok);
        if (!ok) {
            std::fprintf(stderr, "tirvo-tunneld: not a user id: %s\n", qPrintable(uid));
            return 2;
        }
        options.allowedUids.insert(value);
    }
    for (const QString &name : parser.values(userOption)) {
        const passwd *entry = getpwnam(name.toLocal8Bit().constData());
        if (!entry) {
            std::fprintf(stderr, "tirvo-tunneld: no such user: %s\n", qPrintable(name));
            return 2;
        }
        options.allowedUids.insert(entry->pw_uid);
    }
    for (const QString &name : parser.values(groupOption)) {
        const group *entry = getgrnam(name.toLocal8Bit().constData());
        if (!entry) {
            // The installed unit names the group; a machine without it still serves the
            // users named one by one.
            std::fprintf(stderr, "tirvo-tunneld: no such group, ignored: %s\n", qPrintable(name));
            continue;
        }
        options.allowedGids.insert(entry->gr_gid);
    }
    if (options.allowedUids.isEmpty() && options.allowedGids.isEmpty()) {
        std::fprintf(stderr, "tirvo-tunneld: give at least one --allow-user, --allow-uid or --allow-group\n");
        return 2;
    }
    if (geteuid() != 0)
        std::fprintf(stderr, "tirvo-tunneld: not running as root; bringing tunnels up will fail\n");

    machine.killSwitchRecord = QDir(options.stateDir).filePath(QStringLiteral("kill-switch.boot"));
    tirvo::tunneld::TunnelDaemon daemon(options, std::make_unique<tirvo::tunneld::LinuxPlatform>(machine));
    QString error;
    if (!daemon.listen(&error)) {
        std::fprintf(stderr, "tirvo-tunneld: %s\n", qPrintable(error));
        return 1;
    }

    // Stopping the service takes the tunnel down cleanly; restarting it leaves the tunnel to
    // the next helper; reloading it (SIGHUP, what an upgrade does) starts the helper afresh in
    // the same process and keeps the tunnel. Neither end of the pair
    // may reach a tool or the engine.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return 1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    QList<QByteArray> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QByteArray(argv[i]));
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    // One at a time: a signal that comes while the helper ends or replaces itself is ignored.
    bool busy = false;
    const QString toolDir = machine.toolDir;
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&daemon, &busy, arguments, toolDir] {
        char signal = 0;
        if (::read(g_signalPipe[0], &signal, 1) != 1 || busy)
            return;
        busy = true;
        if (signal == SIGHUP)
            tirvo::tunneld::runDetached(replaceSelf(&daemon, arguments, &busy));
        else
            tirvo::tunneld::runDetached(shutDown(&daemon, toolDir));
    });

    std::fprintf(stderr, "tirvo-tunneld: listening on %s\n", qPrintable(options.socketPath));
    return app.exec();
}
