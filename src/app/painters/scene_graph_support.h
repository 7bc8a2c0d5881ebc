#pragma once

#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>
#include <cmath>

namespace tirvo::painters {

// Whether `item` is drawn by a hardware-style scene graph, which takes the painters' own
// triangles; the software scene graph gets their painted picture instead.
inline bool drawsTriangles(const QQuickItem &item)
{
    return item.window() && QSGRendererInterface::isApiRhiBased(item.window()->rendererInterface()->graphicsApi());
}

// A colour channel (0.0 to 1.0, clamped) as the byte a coloured vertex carries.
inline uchar channelByte(qreal value)
{
    return uchar(std::lround(std::clamp(value, 0.0, 1.0) * 255));
}

} // namespace tirvo::painters
