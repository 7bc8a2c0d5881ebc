#pragma once

#include "core/utils/json_fields.h"

#include <QList>
#include <QString>

namespace tirvo {

// One VPN server of the backend's server list.
struct ServerInfo
{
    qint64 id = 0;
    QString name = QStringLiteral("server");
    bool online = false;
    qint64 activePeers = 0;
    // "host:port" as the list states it; empty when it names none. Only the picker's latency
    // figures use it: the tunnel's own endpoint comes with its configuration.
    QString endpoint;

    // `where` names the element in error texts, e.g. "servers[2]".
    static ServerInfo fromJson(const json::Json &object, const QString &where = {});

    // The server list reply: its "servers" array (empty when missing or null), one
    // ServerInfo per element in order; any bad element fails the whole list.
    static QList<ServerInfo> listFromJson(const json::Json &reply);

    // The same from the reply's text, without building the whole document: a list of
    // 100,000 servers costs little more than its own text. Invalid JSON raises
    // MalformedReplyError from json::parseObjectStreaming before any record's error, as
    // reading the document first would.
    static QList<ServerInfo> listFromReplyText(std::string_view utf8);

    // The name with every "-" and "_" shown as a blank.
    QString displayName() const;

    friend bool operator==(const ServerInfo &, const ServerInfo &) = default;
};

} // namespace tirvo
