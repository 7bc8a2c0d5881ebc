/*
 * Builds the server list as JSON text by hand, each record computed from its index, so equal
 * counts give identical bytes.
 */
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
                + "\",\"endpoint\":\"203.0.113." + QByteArray::number(i % 250 + 1) + ":51820\",\"online\":"
                + (i % 5 ? "true" : "false") + ",\"peer_count\":" + QByteArray::number(i % 250)
                + ",\"active_peers\":" + QByteArray::number(i % 97) + ",\"load1\":" + QByteArray::number(i % 100) + ".5}";
    }
    return reply + "]}";
}
