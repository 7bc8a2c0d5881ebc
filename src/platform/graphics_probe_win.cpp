#include "graphics_probe.h"

namespace tirvo::graphics_probe {

// Qt Quick draws through Direct3D here, which falls back to WARP on its own.
std::optional<bool> softwareRasterizerLikely()
{
    return std::nullopt;
}

} // namespace tirvo::graphics_probe
