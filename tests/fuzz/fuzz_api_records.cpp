// The backend's reply text read into every record: only MalformedReplyError escapes. The
// server list read while the text is parsed gives what the whole document gives (the same
// records or the same error), and a session written back reads as the same session.
#include "core/models/auth_session.h"
#include "core/models/devices_list_response.h"
#include "core/models/server_info.h"
#include "core/models/server_vpn_config.h"
#include "fuzz_support.h"

#include <functional>

using namespace tirvo;

namespace {

// The error text, or nothing when `read` succeeds.
std::optional<QString> refusal(const std::function<void()> &read)
{
    try {
        read();
    } catch (const MalformedReplyError &e) {
        FUZZ_CHECK(!e.text().isEmpty());
        return e.text();
    }
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    QList<ServerInfo> whole, streamed;
    const auto wholeError = refusal([&] { whole = ServerInfo::listFromJson(json::parseObject(text)); });
    const auto streamedError = refusal([&] { streamed = ServerInfo::listFromReplyText(text); });
    FUZZ_CHECK(wholeError == streamedError);
    FUZZ_CHECK(whole == streamed);

    json::Json value;
    if (refusal([&] { value = json::parseObject(text); }))
        return 0;
    refusal([&] { ServerInfo::fromJson(value); });
    refusal([&] { ServerVpnConfig::fromJson(value); });
    refusal([&] { DevicesListResponse::fromJson(value); });
    AuthSession session;
    if (!refusal([&] { session = AuthSession::fromJson(value); }))
        FUZZ_CHECK(AuthSession::fromJson(json::parseObject(session.toJsonText().toStdString())) == session);
    return 0;
}
