// DateTime::parse on any text: a FormatError, or a value whose toString() parses back to the
// same instant and kind.
#include "core/utils/date_time.h"
#include "core/utils/errors.h"
#include "fuzz_support.h"

using namespace tirvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = fuzz::utf8(data, size);
    std::optional<DateTime> parsed;
    try {
        parsed = DateTime::parse(text);
    } catch (const FormatError &e) {
        FUZZ_CHECK(!e.text().isEmpty());
        return 0;
    }
    FUZZ_CHECK(DateTime::parse(parsed->toString()) == *parsed);
    return 0;
}
