// The product's tunnel without its window, for the throughput and the helper's idle CPU: the
// tunnel service with the keychain store and the helper's client, against a running helper.
// usage: tunnel_connect SOCKET CONFIG_FILE   connects, prints "connected-ms T" once connected,
//                                            and disconnects when its standard input closes
#include "core/services/config_parser.h"
#include "core/services/system_clock.h"
#include "core/services/vpn_service.h"
#include "platform/helper_tunnel_controller.h"
#include "platform/keychain_secure_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

using namespace tirvo;

namespace {

// Returns on the wanted stage, on Disconnected or after 15 seconds without saying which, so a
// caller that cares must look at currentStage() afterwards. Stopping on Disconnected lets a failed
// connect end the wait early.
QCoro::Task<> waitForStage(VpnService *vpn, TunnelStage wanted)
{
    QEventLoop loop;
    const auto seen = QObject::connect(vpn, &VpnService::stageChanged, &loop, [&](TunnelStage stage) {
        if (stage == wanted || stage == TunnelStage::Disconnected)
            loop.quit();
    });
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    // A stage reached before this call sends no further signal, so entering the loop then would
    // sit out the whole timeout.
    if (vpn->currentStage() != wanted)
        loop.exec();
    QObject::disconnect(seen);
    co_return;
}

// The configuration is taken by value: the coroutine keeps its own copy across its suspensions.
QCoro::Task<> hold(VpnService *vpn, VpnConfig config)
{
    co_await vpn->initialize();
    // Started after initialize(), so the printed time covers connect() and the wait for the stage,
    // not the service's own start-up.
    QElapsedTimer timer;
    timer.start();
    co_await vpn->connect(config);
    co_await waitForStage(vpn, TunnelStage::Connected);
    if (vpn->currentStage() != TunnelStage::Connected) {
        std::fprintf(stderr, "tunnel_connect: not connected\n");
        QCoreApplication::exit(1);
        co_return;
    }
    std::printf("connected-ms %lld\n", timer.elapsed());
    // Standard output into a pipe is buffered in full, and a script waiting for this line would
    // otherwise not see it while the tunnel is held.
    std::fflush(stdout);
    QEventLoop untilClosed;
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &untilClosed, [&] {
        char byte;
        // Input is read and thrown away a byte at a time; only its end (0) or an error (negative)
        // lets the hold finish.
        if (::read(0, &byte, 1) <= 0)
            untilClosed.quit();
    });
    untilClosed.exec();
    co_await vpn->disconnect();
    co_await waitForStage(vpn, TunnelStage::Disconnected);
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    const VpnConfig config = ConfigParser::parse(QString::fromUtf8(file.readAll()), QStringLiteral("VPN (bench)"));
    SystemClock clock;
    KeychainSecureStore store(QStringLiteral("TIRVO VPN bench"));
    HelperTunnelController controller(QString::fromLocal8Bit(argv[1]), &clock);
    // Declared after the clock, store and controller, so it is destroyed before the objects it
    // points to.
    VpnService vpn(&store, &clock, [&] { return &controller; }, QString(), QStringLiteral("mn.tirvo.vpn.tunnel"));
    // Started from within the event loop, because the exit() and quit() calls in hold() have no
    // effect before exec() runs.
    QTimer::singleShot(0, [&] { hold(&vpn, config); });
    return app.exec();
}
