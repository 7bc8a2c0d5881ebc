#include "graphics_probe.h"

#include <windows.h>
#include <dxgi.h>

namespace tirvo::graphics_probe {

namespace {

// Microsoft's own adapter: the basic render driver (WARP), what Windows offers without a
// GPU driver.
constexpr UINT kMicrosoftVendor = 0x1414;
constexpr UINT kBasicRenderDriver = 0x8c;

} // namespace

// Direct3D would rasterise on the processor in a remote session (the GPU stays with the
// machine's own console) and where the only adapter is the basic render driver. Asked of
// DXGI's list of adapters, which loads no driver.
std::optional<bool> softwareRasterizerLikely()
{
    if (::GetSystemMetrics(SM_REMOTESESSION) != 0)
        return true;
    IDXGIFactory1 *factory = nullptr;
    if (FAILED(::CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void **>(&factory))) || !factory)
        return std::nullopt;
    bool hardware = false;
    bool any = false;
    IDXGIAdapter1 *adapter = nullptr;
    for (UINT i = 0; factory->EnumAdapters1(i, &adapter) != DXGI_ERROR_NOT_FOUND; ++i) {
        DXGI_ADAPTER_DESC1 description{};
        if (SUCCEEDED(adapter->GetDesc1(&description))) {
            any = true;
            const bool software = (description.Flags & DXGI_ADAPTER_FLAG_SOFTWARE)
                    || (description.VendorId == kMicrosoftVendor && description.DeviceId == kBasicRenderDriver);
            hardware = hardware || !software;
        }
        adapter->Release();
    }
    factory->Release();
    if (!any)
        return std::nullopt;
    return !hardware;
}

} // namespace tirvo::graphics_probe
