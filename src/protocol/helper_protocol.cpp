#include "protocol/helper_protocol.h"

#include <iterator>

namespace tirvo {

QString tunnelStageName(TunnelStage stage)
{
    const auto index = std::size_t(stage);
    if (index >= std::size(protocol::kStageNames))
        return {};
    return QString::fromLatin1(protocol::kStageNames[index].name);
}

std::optional<TunnelStage> tunnelStageFromName(const QString &name)
{
    // A whole-text comparison: a name cut short by a NUL or padded with anything is no name.
    for (const protocol::StageName &entry : protocol::kStageNames) {
        if (name == QLatin1String(entry.name))
            return entry.stage;
    }
    return std::nullopt;
}

} // namespace tirvo
