/*
 * Turns the backend's server list into ServerInfo records, from a parsed document or straight from
 * the reply's text. Both ways read each element through fromJson, so a bad record fails alike in
 * either. The text way falls back to the document way when "servers" comes back among the
 * remaining fields.
 */
#include "core/models/server_info.h"

#include "core/utils/errors.h"

#include <exception>

namespace tirvo {

ServerInfo ServerInfo::fromJson(const json::Json &object, const QString &where)
{
    const json::ObjectReader r(object, where);
    ServerInfo s;
    s.id = r.requiredTruncatedNumber("id");
    s.name = r.optionalString("name").value_or(QStringLiteral("server"));
    s.endpoint = r.optionalString("endpoint").value_or(QString());
    s.online = r.optionalBool("online").value_or(false);
    // Nothing is stored from this field or from "load1"; the calls stand for their checks alone.
    r.checkOptionalNumber("peer_count");
    s.activePeers = r.optionalTruncatedNumber("active_peers").value_or(0);
    r.checkOptionalNumber("load1");
    return s;
}

QList<ServerInfo> ServerInfo::listFromJson(const json::Json &reply)
{
    const json::ObjectReader r(reply);
    QList<ServerInfo> servers;
    if (const json::Json *array = r.optionalArray("servers")) {
        servers.reserve(qsizetype(array->size()));
        qsizetype i = 0;
        for (const json::Json &element : *array)
            servers.append(fromJson(element, QStringLiteral("servers[%1]").arg(i++)));
    }
    return servers;
}

QList<ServerInfo> ServerInfo::listFromReplyText(std::string_view utf8)
{
    QList<ServerInfo> servers;
    qsizetype index = 0;
    std::exception_ptr firstBad;
    const json::Json rest = json::parseObjectStreaming(
            utf8, "servers",
            [&] {
                // Records, index and error are reset together, so nothing read before this call
                // counts in the result.
                servers.clear();
                index = 0;
                firstBad = nullptr;
            },
            [&](json::Json &&element) {
                // Later elements are skipped, so the first bad one is reported: with 2 and 5 both
                // bad, the error names servers[2].
                if (firstBad)
                    return;
                try {
                    servers.append(fromJson(element, QStringLiteral("servers[%1]").arg(index++)));
                } catch (const MalformedReplyError &) {
                    firstBad = std::current_exception(); // raised once the whole text is known to be JSON
                }
            });
    if (rest.contains("servers"))
        return listFromJson(rest); // null, or no array: read as the document would be
    if (firstBad)
        std::rethrow_exception(firstBad);
    return servers;
}

QString ServerInfo::displayName() const
{
    QString shown = name;
    for (QChar &c : shown) {
        if (c == u'-' || c == u'_')
            c = u' ';
    }
    return shown;
}

} // namespace tirvo
