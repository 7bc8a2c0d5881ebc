// tirvo-latency-probe: the client's round trips from the command line, for checking them on a
// real machine (scripts/vm). Prints one line a host: the host and its round trip in
// milliseconds, or "none".
//
//   tirvo-latency-probe [--helper SOCKET] HOST...
//       --helper  ask the tunnel helper listening on SOCKET, as a client does whose ping
//                 sockets are not allowed (otherwise this user's own ping socket is used,
//                 and the helper of this build only where that is refused)
#include "core/build_settings.h"
#include "platform/icmp_latency_probe.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTimer>

#include <cstdio>
#include <optional>

namespace {

QCoro::Task<> measure(tirvo::IcmpLatencyProbe *probe, QStringList hosts, bool throughHelper, int *status)
{
    try {
        QList<std::optional<double>> figures;
        if (throughHelper) {
            QList<QHostAddress> addresses;
            for (const QString &host : std::as_const(hosts))
                addresses.append(QHostAddress(host));
            figures = co_await probe->askHelper(addresses);
        } else {
            figures = co_await probe->measure(hosts);
        }
        for (qsizetype i = 0; i < hosts.size(); ++i) {
            if (i < figures.size() && figures[i])
                std::printf("%s %.2f\n", qPrintable(hosts[i]), *figures[i]);
            else
                std::printf("%s none\n", qPrintable(hosts[i]));
        }
        *status = 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tirvo-latency-probe: %s\n", e.what());
        *status = 2;
    }
    QCoreApplication::exit(*status);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList hosts = app.arguments().mid(1);
    QString socket = QString::fromLatin1(tirvo::settings::kTunnelHelperSocket);
    bool throughHelper = false;
    if (hosts.size() >= 2 && hosts.first() == QLatin1String("--helper")) {
        socket = hosts.at(1);
        throughHelper = true;
        hosts = hosts.mid(2);
    }
    if (hosts.isEmpty()) {
        std::fprintf(stderr, "usage: tirvo-latency-probe [--helper SOCKET] HOST...\n");
        return 2;
    }
    tirvo::IcmpLatencyProbe probe(socket);
    int status = 1;
    std::optional<QCoro::Task<>> running; // held until the loop ends
    QTimer::singleShot(0, &app, [&] { running.emplace(measure(&probe, hosts, throughHelper, &status)); });
    app.exec();
    return status;
}
