#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tirvo::app_setup {

// What the client's window expects of the application before it is made: the names under
// which settings and the desktop know it, its icon, the controls' style, text rendering and
// locale. Called once the application object exists.
void prepareApplication();
// The fonts the build brings (Windows: the text face, the icons), the text face made the
// application's; nothing where the system has them. Part of prepareApplication().
void loadBundledFonts();

// Which scene graph draws the window, chosen before the first window is made.
//
// Where OpenGL is a software rasteriser (llvmpipe, softpipe: virtual machines, remote
// desktops, machines without a working GPU driver) the OpenGL scene graph redraws the whole
// window for every frame of an animation, while the software scene graph redraws only what
// changed: there the software one is chosen. A real GPU keeps OpenGL (Direct3D 11 on
// Windows, where the basic render driver and a remote session count as software); a display
// that gives no hint keeps Qt's default. The choice can be forced with "--scene-graph
// software|opengl|d3d11" or TIRVO_SCENE_GRAPH; Qt's own QT_QUICK_BACKEND, when set, is left
// to Qt.
struct SceneGraphChoice
{
    QString backend;    // "software", "opengl", "d3d11", QT_QUICK_BACKEND's value, or empty for Qt's default
    QString reason;     // how it was chosen, for the start-up's log
    double probeMs = 0; // what asking the display cost
    bool qtDecides = false; // left to Qt (its own variable is set): nothing to apply
};
SceneGraphChoice chooseSceneGraph(const QStringList &arguments);

// The choice alone, for `platform` (Qt's platform name), the arguments and the environment,
// with `softwareRasterizerLikely` asked only when the display decides. Where a GPU renders,
// OpenGL, and on Windows Direct3D 11 (Qt's own default there); --scene-graph forces
// "software", or the GPU's ("opengl", and "d3d11" on Windows).
SceneGraphChoice decideSceneGraph(const QStringList &arguments, const QString &platform,
                                  const std::function<std::optional<bool>()> &softwareRasterizerLikely);

} // namespace tirvo::app_setup
