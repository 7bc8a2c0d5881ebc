#include "app_setup.h"

#include "startup_marks.h"
#include "platform/graphics_probe.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <cstdio>

namespace tirvo::app_setup {

void loadBundledFonts()
{
    // Where the system's fonts cannot be counted on (Windows: no Material Icons, and neither
    // Segoe UI nor Roboto under every Windows or Wine), the build brings the faces the
    // screens use, and the text face is the application's.
    bool textFace = false;
    for (QDirIterator it(QStringLiteral(":/tirvo/fonts"), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const int id = QFontDatabase::addApplicationFont(it.next());
        textFace = textFace || QFontDatabase::applicationFontFamilies(id).contains(QStringLiteral("DejaVu Sans"));
    }
    if (textFace) {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPointSizeF(QGuiApplication::font().pointSizeF());
        QGuiApplication::setFont(font);
    }
}

void prepareApplication()
{
    QGuiApplication::setApplicationName(QStringLiteral("TIRVO VPN"));
    QGuiApplication::setOrganizationName(QStringLiteral("TIRVO"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tirvo-vpn"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/tirvo/icons/tirvo-vpn.svg")));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    loadBundledFonts();
    // Glyphs as the platform's font engine draws them: crisp at the sizes a desktop window
    // uses, and a plain texture for the scene graph where distance-field glyphs need a costly
    // shader on every pixel of every frame (the whole window redraws while the rings pulse).
    QQuickWindow::setTextRenderType(QQuickWindow::NativeTextRendering);
    // The toolkit's own texts stay in its one supported locale; every text of ours is
    // a Mongolian literal of the view that shows it.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

namespace {

QString gpuBackendOf(const QString &platform)
{
    return platform == u"windows" ? QStringLiteral("d3d11") : QStringLiteral("opengl");
}

QString forcedChoice(const QStringList &arguments, const QString &platform)
{
    const qsizetype at = arguments.indexOf(QStringLiteral("--scene-graph"));
    const QString wanted = at > 0 ? arguments.value(at + 1) : qEnvironmentVariable("TIRVO_SCENE_GRAPH");
    return wanted == u"software" || wanted == u"opengl" || wanted == gpuBackendOf(platform) ? wanted : QString();
}

} // namespace

SceneGraphChoice decideSceneGraph(const QStringList &arguments, const QString &platform,
                                  const std::function<std::optional<bool>()> &softwareRasterizerLikely)
{
    SceneGraphChoice choice;
    if (const QString forced = forcedChoice(arguments, platform); !forced.isEmpty()) {
        choice = {forced, QStringLiteral("forced")};
    } else if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) {
        choice = {qEnvironmentVariable("QT_QUICK_BACKEND"), QStringLiteral("QT_QUICK_BACKEND"), 0, true};
    } else if (platform == u"offscreen" || platform == u"minimal") {
        choice = {QString(), QStringLiteral("no display")}; // nothing shown: Qt's own default
    } else {
        QElapsedTimer probe;
        probe.start();
        const std::optional<bool> software = softwareRasterizerLikely();
        choice.probeMs = probe.nsecsElapsed() / 1e6;
        if (!software)
            choice.reason = QStringLiteral("no hint from the display: Qt's default");
        else if (*software)
            choice = {QStringLiteral("software"), QStringLiteral("OpenGL would rasterise in software"), choice.probeMs};
        else
            choice = {gpuBackendOf(platform), QStringLiteral("a GPU renders"), choice.probeMs};
    }
    return choice;
}

SceneGraphChoice chooseSceneGraph(const QStringList &arguments)
{
    const SceneGraphChoice choice = decideSceneGraph(arguments, QGuiApplication::platformName(),
                                                     graphics_probe::softwareRasterizerLikely);
    if (choice.qtDecides)
        ; // Qt reads its variable itself
    else if (choice.backend == u"software")
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    else if (choice.backend == u"opengl")
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    else if (choice.backend == u"d3d11")
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Direct3D11);
    if (startup_marks::enabled()) {
        std::fprintf(stderr, "tirvo-scene-graph %s (%s; %.2f ms)\n",
                     qPrintable(choice.backend.isEmpty() ? u"default"_qs : choice.backend), qPrintable(choice.reason),
                     choice.probeMs);
        std::fflush(stderr);
    }
    return choice;
}

} // namespace tirvo::app_setup
