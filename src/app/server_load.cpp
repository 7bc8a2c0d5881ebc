/*
 * Picks label and colour by peer count, then replaces only the colour for an offline server: 80
 * peers offline still read "Дунд", in grey.
 */
#include "app/server_load.h"

namespace tirvo {

ServerLoad ServerLoad::of(qint64 activePeers, bool online)
{
    ServerLoad load;
    if (activePeers <= 50)
        load = {QStringLiteral("Бага"), QColor(0x4C, 0xAF, 0x50)};
    else if (activePeers <= 100)
        load = {QStringLiteral("Дунд"), QColor(0xFF, 0xA7, 0x26)};
    else
        load = {QStringLiteral("Их"), QColor(0xEF, 0x53, 0x50)};
    if (!online)
        load.iconColor = QColor(0xFF, 0xFF, 0xFF, 0x3D);
    return load;
}

} // namespace tirvo
