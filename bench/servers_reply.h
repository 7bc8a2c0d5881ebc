#pragma once

#include <QByteArray>

// A server list as the backend sends it, with `count` servers.
inline QByteArray serversReply(int count)
{
    QByteArray reply = "{\"servers\":[";
    for (int i = 0; i < count; ++i) {
        if (i)
            reply += ',';
        reply += "{\"id\":" + QByteArray::number(i + 1) + ",\"name\":\"mn-ulaanbaatar_" + QByteArray::number(i)
                + "\",\"is_online\":" + (i % 5 ? "true" : "false") + ",\"active_peers\":" + QByteArray::number(i % 97)
                + ",\"country\":\"MN\",\"load\":" + QByteArray::number(i % 100) + "}";
    }
    return reply + "]}";
}
