// localizeApiMessage with any text and status (the first two bytes, big-endian; 0 for none):
// it returns, and a message that says something is never turned into an empty one.
#include "core/utils/api_messages.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int code = data[0] << 8 | data[1];
    const std::optional<int> status = code == 0 ? std::nullopt : std::optional<int>(code);
    const QString message = fuzz::utf8(data + 2, size - 2);
    const QString shown = tirvo::localizeApiMessage(message, status);
    FUZZ_CHECK(message.trimmed().isEmpty() || !shown.trimmed().isEmpty());
    return 0;
}
