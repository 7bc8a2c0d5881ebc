// ConfigParser::parse on any text: a ConfigParseException with a message, or a configuration
// with an endpoint that is the trimmed text and parses again to itself.
#include "core/services/config_parser.h"
#include "fuzz_support.h"

using namespace tirvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = fuzz::utf8(data, size);
    try {
        const VpnConfig config = ConfigParser::parse(text, QStringLiteral("fuzz"));
        FUZZ_CHECK(!config.serverAddress.isEmpty());
        FUZZ_CHECK(config.wgQuickConfig == text.trimmed());
        FUZZ_CHECK(ConfigParser::parse(config.wgQuickConfig, config.name) == config);
    } catch (const ConfigParseException &e) {
        FUZZ_CHECK(!e.message().isEmpty());
    }
    return 0;
}
