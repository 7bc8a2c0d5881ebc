// Peak memory of reading a large server list the way the client does (the reply's bytes,
// its text, the parsed document, the records), against the reply's own size.
// usage: servers_memory COUNT   prints "reply-bytes N peak-bytes M records R"
#include "core/models/server_info.h"
#include "core/utils/json_fields.h"
#include "core/utils/reply_charset.h"
#include "servers_reply.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>

namespace {

long long statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    const long long before = statusKiB("VmRSS:");
    // The peak from here on only.
    if (QFile clear(QStringLiteral("/proc/self/clear_refs")); clear.open(QIODevice::WriteOnly))
        clear.write("5");
    qsizetype records = 0;
    qsizetype replyBytes = 0;
    {
        const QByteArray reply = serversReply(count);
        replyBytes = reply.size();
        const auto text = tirvo::replyTextAsUtf8("application/json", reply);
        records = tirvo::ServerInfo::listFromReplyText(*text).size();
    }
    const long long peak = statusKiB("VmHWM:");
    std::printf("reply-bytes %lld peak-bytes %lld records %lld\n", (long long)replyBytes, (peak - before) * 1024,
                (long long)records);
    return records == count ? 0 : 1;
}
