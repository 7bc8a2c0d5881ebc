#pragma once

#include <optional>

namespace tirvo::graphics_probe {

// Whether OpenGL on this display would rasterise on the processor (a virtual machine, a
// remote desktop, a machine without a working GPU driver), told from what the display
// offers and without loading an OpenGL driver: loading one to ask it costs about 100 ms and
// tens of MiB, which is the very cost the answer is meant to spare. Nothing when the display
// gives no hint either way. Call once the application object exists.
std::optional<bool> softwareRasterizerLikely();

} // namespace tirvo::graphics_probe
