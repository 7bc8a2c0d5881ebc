#include "graphics_probe.h"

#include <QDir>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tirvo::graphics_probe {

namespace {

bool softwareForcedByMesa()
{
    const QByteArray always = qgetenv("LIBGL_ALWAYS_SOFTWARE");
    if (!always.isEmpty() && always != "0" && always.toLower() != "false")
        return true;
    const QByteArray driver = qgetenv("GALLIUM_DRIVER").toLower();
    return driver == "llvmpipe" || driver == "softpipe" || driver == "swr";
}

// An X server hands a direct-rendering device to Mesa through DRI3 (or DRI2, before it);
// NVIDIA's driver renders through a GLX of its own and shows its NV-GLX extension. A server
// with none of them (Xvfb, Xvnc, xrdp, Xorg on a virtual framebuffer) leaves Mesa its
// software rasteriser.
bool xHasDirectRendering(xcb_connection_t *c)
{
    static const char *const kExtensions[] = {"DRI3", "DRI2", "NV-GLX"};
    xcb_query_extension_cookie_t asked[std::size(kExtensions)];
    for (size_t i = 0; i < std::size(kExtensions); ++i)
        asked[i] = xcb_query_extension(c, std::strlen(kExtensions[i]), kExtensions[i]);
    bool present = false;
    for (auto &cookie : asked) {
        xcb_query_extension_reply_t *reply = xcb_query_extension_reply(c, cookie, nullptr);
        present = present || (reply && reply->present);
        std::free(reply);
    }
    return present;
}

// A Wayland compositor's clients render on a render node of their own.
bool hasRenderNode()
{
    const QStringList nodes = QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System);
    for (const QString &node : nodes) {
        if (::access(qPrintable(u"/dev/dri/"_qs + node), R_OK | W_OK) == 0)
            return true;
    }
    return false;
}

} // namespace

std::optional<bool> softwareRasterizerLikely()
{
    if (softwareForcedByMesa())
        return true;
    const QString platform = QGuiApplication::platformName();
    if (platform == u"xcb") {
        auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11 || !x11->connection())
            return std::nullopt;
        return !xHasDirectRendering(x11->connection());
    }
    if (platform.startsWith(u"wayland"))
        return !hasRenderNode();
    return std::nullopt;
}

} // namespace tirvo::graphics_probe
