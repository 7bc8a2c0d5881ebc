// One line on the helper's socket: ControlServer::parseRequest, then the fields the helper
// reads (a start's configuration through ConfigPolicy). An accepted request written with
// ControlServer::line is one line that parses back to the same request.
#include "fuzz_support.h"
#include "tunneld/core/config_policy.h"
#include "tunneld/core/control_server.h"

using namespace tirvo::tunneld;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView line(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<ControlServer::Json> request = ControlServer::parseRequest(line);
    if (!request)
        return 0;
    FUZZ_CHECK(request->is_object() && request->at("id").is_number_integer());

    const auto op = request->find("op");
    const auto field = [&](const char *name) -> std::optional<QString> {
        const auto it = request->find(name);
        if (it == request->end() || !it->is_string())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    if (op != request->end() && *op == "start") {
        if (const auto config = field("config")) {
            try {
                ConfigPolicy::check(*config);
            } catch (const PolicyError &) {
            }
        }
    } else if (op != request->end() && *op == "initialize") {
        ConfigPolicy::isValidInterfaceName(field("interface").value_or(QString()));
    }

    const QByteArray written = ControlServer::line(*request);
    FUZZ_CHECK(written.endsWith('\n') && written.count('\n') == 1);
    FUZZ_CHECK(ControlServer::parseRequest(written) == request);
    return 0;
}
