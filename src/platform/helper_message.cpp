/*
 * Sorts one line of JSON into a HelperMessage whose kind tells the reader which fields count. A
 * line with an id is an answer; any other is judged by its event name, and one that fits nothing
 * keeps the initial Ignored. The helpers above read() turn single members into their fields.
 */
#include "platform/helper_message.h"

#include "protocol/json_members.h"

#include <cmath>

namespace tirvo {

namespace {

using json::Json;

std::optional<TunnelStage> stageMember(const Json &message)
{
    const auto name = json::stringMember(message, protocol::kStage);
    return name ? tunnelStageFromName(QString::fromStdString(*name)) : std::nullopt;
}

void putRate(QVariantMap &snapshot, const Json &message, const char *key)
{
    // A missing rate adds no key, so a Traffic message may carry an empty map.
    const Json *value = json::member(message, key);
    if (!value)
        return;
    if (value->is_number())
        snapshot.insert(QString::fromLatin1(key), value->get<double>());
    else if (value->is_string())
        snapshot.insert(QString::fromLatin1(key), QString::fromStdString(value->get_ref<const std::string &>()));
    else
        snapshot.insert(QString::fromLatin1(key),
                        QString::fromStdString(value->dump(-1, ' ', false, Json::error_handler_t::replace)));
}

} // namespace

HelperMessage HelperMessage::read(QByteArrayView line)
{
    HelperMessage out;
    // The last argument turns parse exceptions off: broken JSON gives a discarded value, which the
    // object check below rejects along with arrays and bare numbers.
    const Json message = Json::parse(line.begin(), line.end(), nullptr, false);
    if (!message.is_object())
        return out;

    // Tested before the event, so a line holding both counts as a reply.
    if (const auto id = json::integerMember(message, protocol::kId)) {
        out.kind = Kind::Reply;
        out.id = *id;
        out.ok = json::boolMember(message, protocol::kOk).value_or(false);
        out.accepted = json::boolMember(message, protocol::kAccepted).value_or(false);
        out.stage = stageMember(message);
        if (const Json *figures = json::member(message, protocol::kRoundTrips); figures && figures->is_array()) {
            for (const Json &figure : *figures) {
                // The type is checked first because get<double>() throws on a text. A bad entry
                // still takes its place, which keeps figures matched to hosts by index: [12.5, -1,
                // "x"] becomes 12.5, none, none.
                const bool valid = figure.is_number() && figure.get<double>() >= 0 && std::isfinite(figure.get<double>());
                out.roundTrips.append(valid ? std::optional(figure.get<double>()) : std::nullopt);
            }
        }
        if (!out.ok) {
            const auto error = json::stringMember(message, protocol::kError);
            out.error = error && !error->empty() ? QString::fromStdString(*error) : QStringLiteral("request failed");
        }
        return out;
    }

    const std::string event = json::stringMember(message, protocol::kEvent).value_or(std::string());
    if (event == protocol::kEventStage) {
        // The kind is set only with a known stage, so whoever gets Kind::Stage may dereference
        // stage unchecked.
        if ((out.stage = stageMember(message))) {
            out.kind = Kind::Stage;
            out.blocking = json::boolMember(message, protocol::kBlocking).value_or(false);
        }
    } else if (event == protocol::kEventTraffic) {
        out.kind = Kind::Traffic;
        putRate(out.traffic, message, protocol::kDownloadSpeed);
        putRate(out.traffic, message, protocol::kUploadSpeed);
    } else if (event == protocol::kEventRefused) {
        out.kind = Kind::Refused;
    }
    return out;
}

} // namespace tirvo
