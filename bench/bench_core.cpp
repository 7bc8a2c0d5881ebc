// The core's hot paths: the route split for a server switch, the configuration parser, and
// the server list as the backend sends it.
#include "core/models/server_info.h"
#include "core/services/config_parser.h"
#include "core/utils/json_fields.h"
#include "core/utils/reply_charset.h"
#include "core/utils/route_split.h"
#include "servers_reply.h"

#include <benchmark/benchmark.h>

#include <QString>
#include <QStringList>

using namespace tirvo;

namespace {

QStringList addresses(int count)
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out.append(QStringLiteral("%1.%2.%3.%4").arg(11 + i % 200).arg((i * 7) % 256).arg((i * 13) % 256).arg(i % 250 + 1));
    return out;
}

QString configText()
{
    return QStringLiteral("[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
                          "Address = 10.9.0.2/32\nDNS = 10.9.0.1\nMTU = 1420\n\n[Peer]\n"
                          "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                          "PresharedKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
                          "Endpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n");
}

} // namespace

static void allowedIPsExcludingAll(benchmark::State &state)
{
    // Built before the loop, so that only the split is timed. DoNotOptimize keeps the compiler
    // from dropping a result nobody reads.
    const QStringList list = addresses(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(RouteSplit::allowedIPsExcludingAll(list));
}
BENCHMARK(allowedIPsExcludingAll)->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

static void configParse(benchmark::State &state)
{
    const QString text = configText();
    for (auto _ : state)
        benchmark::DoNotOptimize(ConfigParser::parse(text, QStringLiteral("VPN (bench@example.mn)")));
}
BENCHMARK(configParse)->Unit(benchmark::kMicrosecond);

static void serversRecords(benchmark::State &state)
{
    const QByteArray reply = serversReply(int(state.range(0)));
    for (auto _ : state) {
        // Converting the charset is part of each timed pass, as is reading the records from the
        // text; building the reply is not.
        const auto text = replyTextAsUtf8("application/json; charset=utf-8", reply);
        benchmark::DoNotOptimize(ServerInfo::listFromReplyText(*text));
    }
    // Total bytes over all passes give a throughput, which can be compared between 100 and 100000
    // servers where the times per pass cannot.
    state.SetBytesProcessed(qint64(state.iterations()) * reply.size());
}
BENCHMARK(serversRecords)->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
