// One line from the tunnel helper as the client reads it (HelperMessage::read): nothing it
// holds gets an exception past the reader, a stage is one this client knows, a traffic
// snapshot holds only the two rates (each a number or a text), and a failed answer always
// has a reason to show.
#include "fuzz_support.h"
#include "platform/helper_message.h"

#include <QMetaEnum>

using tirvo::HelperMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView line(reinterpret_cast<const char *>(data), qsizetype(size));
    const HelperMessage message = HelperMessage::read(line);
    if (message.stage)
        FUZZ_CHECK(QMetaEnum::fromType<tirvo::TunnelStage>().valueToKey(int(*message.stage)) != nullptr);
    switch (message.kind) {
    case HelperMessage::Kind::Stage:
        FUZZ_CHECK(message.stage.has_value());
        break;
    case HelperMessage::Kind::Traffic:
        FUZZ_CHECK(message.traffic.size() <= 2);
        for (auto it = message.traffic.cbegin(); it != message.traffic.cend(); ++it) {
            FUZZ_CHECK(it.key() == u"downloadSpeed" || it.key() == u"uploadSpeed");
            FUZZ_CHECK(it.value().typeId() == QMetaType::Double || it.value().typeId() == QMetaType::QString);
        }
        break;
    case HelperMessage::Kind::Reply:
        FUZZ_CHECK(message.ok || !message.error.isEmpty());
        break;
    case HelperMessage::Kind::Ignored:
    case HelperMessage::Kind::Refused:
        FUZZ_CHECK(message.traffic.isEmpty());
        break;
    }
    return 0;
}
