// replyTextAsUtf8 with any Content-Type (the input's first line) and body (the rest): nothing,
// or valid UTF-8, which is what the JSON reader is handed next.
#include "core/utils/reply_charset.h"
#include "fuzz_support.h"

#include <QStringDecoder>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype end = input.indexOf('\n');
    const QByteArray contentType = end < 0 ? input : input.left(end);
    const QByteArray body = end < 0 ? QByteArray() : input.mid(end + 1);

    const std::optional<std::string> text = tirvo::replyTextAsUtf8(contentType, body);
    if (text) {
        QStringDecoder strict(QStringDecoder::Utf8);
        (void)strict.decode(QByteArrayView(text->data(), qsizetype(text->size())));
        FUZZ_CHECK(!strict.hasError());
    }
    return 0;
}
