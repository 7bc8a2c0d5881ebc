/*
 * Converts tunnel stages to and from text through Qt's enum metadata, lowering or raising the
 * first letter, so Connected becomes "connected" and back.
 */
#include "core/services/tunnel_controller.h"

#include <QMetaEnum>

namespace tirvo {

QString tunnelStageName(TunnelStage stage)
{
    QString name = QString::fromLatin1(QMetaEnum::fromType<TunnelStage>().valueToKey(int(stage)));
    if (!name.isEmpty())
        name[0] = name[0].toLower();
    return name;
}

std::optional<TunnelStage> tunnelStageFromName(const QString &name)
{
    // Refusing a capital first letter leaves one accepted spelling per stage: "Connected" gives
    // nothing.
    if (name.isEmpty() || !name[0].isLower())
        return std::nullopt;
    QString key = name;
    key[0] = key[0].toUpper();
    bool ok = false;
    const int value = QMetaEnum::fromType<TunnelStage>().keyToValue(key.toLatin1().constData(), &ok);
    if (!ok)
        return std::nullopt;
    return TunnelStage(value);
}

} // namespace tirvo
