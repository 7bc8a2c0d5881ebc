// The client's real window, set up in this process as tirvo-vpn sets it up (the system's
// platform, the window's host, the root, Main.qml), driven for scripts/bench by the views'
// object names as a person would: clicks on an item's centre, keys into a focused field.
// One step per line of standard input:
//   sign-in EMAIL PASSWORD  waits for the start-up to end; on the sign-in form types both and
//                           presses its button; then waits for the main screen to be ready
//   main                    waits for the main screen to be ready (servers listed, power
//                           button usable)
//   connect                 taps the power button, waits for the tunnel to be connected
//                           (answered with "tapped NS reached NS" after the step's time:
//                           the click, and the stage's change as the service told it)
//   disconnect              taps it again, waits for the tunnel to be down (the same)
//   hide | show             hides the window (as the tray does) or shows it again
//   quit                    (as does the end of the input)
// Each step answers on standard output "done STEP NS", NS being CLOCK_MONOTONIC in
// nanoseconds when it was done, or "failed STEP: WHY", after which the program ends with
// status 1 (and, with --screenshots DIR, leaves the window's picture there). A view without
// an item of the name a step needs fails that step at once: a renamed view never passes for
// a slow one.
#include "app/app_setup.h"
#include "app/controllers/app_root_controller.h"
#include "app/qml_ui_host.h"
#include "app/session/app_services.h"
#include "app/startup_marks.h"
#include "core/build_settings.h"
#include "core/services/vpn_service.h"
#include "fixtures/view_driver.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QScopeGuard>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QtQml/qqmlextensionplugin.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <stdexcept>

Q_IMPORT_QML_PLUGIN(TirvoPlugin)

using namespace tirvo;

namespace {

// How long a step may wait for the window before it fails.
constexpr int kScreenMs = 30000;
constexpr int kTunnelMs = 20000;

struct StepFailed : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

long long monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

class WindowDriver : public test::ViewDriver
{
public:
    WindowDriver(QQuickWindow *shown, VpnService *vpn, QString screenshots) : m_vpn(vpn), m_screenshots(screenshots)
    {
        window = shown;
    }

    // Runs one step; false when it failed (and said why).
    bool run(const QStringList &words)
    {
        const QString step = words.value(0);
        try {
            if (step == u"sign-in" && words.size() == 3)
                signIn(words[1], words[2]);
            else if (step == u"main" && words.size() == 1)
                waitForMainScreen();
            else if (step == u"connect" && words.size() == 1)
                tapPower(TunnelStage::Connected);
            else if (step == u"disconnect" && words.size() == 1)
                tapPower(TunnelStage::Disconnected);
            else if (step == u"hide" && words.size() == 1)
                window->hide();
            else if (step == u"show" && words.size() == 1)
                show();
            else
                throw StepFailed("no such step (sign-in EMAIL PASSWORD, main, connect, disconnect, hide, show, quit)");
        } catch (const StepFailed &failure) {
            std::printf("failed %s: %s\n", qPrintable(step), failure.what());
            std::fflush(stdout);
            keepPicture(step);
            return false;
        }
        if (step == u"connect" || step == u"disconnect")
            std::printf("done %s %lld tapped %lld reached %lld\n", qPrintable(step), monotonicNs(), m_tappedNs,
                        m_reachedNs);
        else
            std::printf("done %s %lld\n", qPrintable(step), monotonicNs());
        std::fflush(stdout);
        return true;
    }

private:
    // The item named `name`, which the screen on show must have.
    QQuickItem *need(const char *name) const
    {
        QQuickItem *found = item(name);
        if (!found)
            throw StepFailed(std::string("the window has no item named \"") + name + "\"");
        return found;
    }

    // A property the view declares on `target`; a view without it fails the step.
    static QVariant declared(QQuickItem *target, const char *property)
    {
        const QVariant value = target->property(property);
        if (!value.isValid())
            throw StepFailed(qPrintable(u"\""_qs + target->objectName() + u"\" has no property "_qs
                                        + QString::fromLatin1(property)));
        return value;
    }

    // Runs the event loop until `done` holds, or fails with `what` after `ms`.
    void waitUntil(const std::function<bool()> &done, int ms, const QString &what) const
    {
        const QDeadlineTimer deadline(ms);
        while (!done()) {
            if (deadline.hasExpired())
                throw StepFailed(qPrintable(what + u" within %1 s"_qs.arg(ms / 1000)));
            QTest::qWait(10);
        }
    }

    // The start-up has ended on one of the two screens; true for the sign-in form.
    bool waitForScreen() const
    {
        waitUntil([this] { return shows("landingScreen") || shows("signedInScreen"); }, kScreenMs,
                  u"neither \"landingScreen\" nor \"signedInScreen\" showed"_qs);
        return shows("landingScreen");
    }

    void waitForMainScreen() const
    {
        if (waitForScreen())
            throw StepFailed("the sign-in form shows, not the main screen");
        QQuickItem *content = need("mainContent");
        QQuickItem *card = need("serverCard");
        QQuickItem *power = need("powerArea");
        waitUntil(
                [&] {
                    return content->isVisible() && declared(card, "tappable").toBool()
                           && declared(power, "mayTap").toBool();
                },
                kScreenMs, u"the main screen did not list its servers with the power button usable"_qs);
    }

    // Into the keyboard's hands, as a window the user has clicked into.
    void activate() const
    {
        window->requestActivate();
        waitUntil([this] { return window->isActive(); }, 5000, u"the window did not get the keyboard"_qs);
    }

    void type(const char *field, const QString &text) const
    {
        QQuickItem *target = need(field);
        target->forceActiveFocus(Qt::MouseFocusReason);
        if (window->activeFocusItem() != target)
            throw StepFailed(std::string("\"") + field + "\" did not take the keyboard");
        for (const QChar c : text)
            QTest::keyClick(window, c.toLatin1());
        if (target->property("text").toString() != text)
            throw StepFailed(std::string("\"") + field + "\" did not take what was typed");
    }

    void signIn(const QString &email, const QString &password) const
    {
        if (waitForScreen()) {
            activate();
            type("emailField", email);
            type("passwordField", password);
            click(need("signInButton"));
            waitUntil(
                    [this] { return shows("signedInScreen") || !text("messageLine").isEmpty(); }, kScreenMs,
                    u"the sign-in form stayed without an answer"_qs);
            if (!shows("signedInScreen"))
                throw StepFailed(qPrintable(u"the sign-in form says: "_qs + text("messageLine")));
        }
        waitForMainScreen();
    }

    void tapPower(TunnelStage wanted)
    {
        waitForMainScreen();
        if (m_vpn->currentStage() == wanted)
            throw StepFailed(wanted == TunnelStage::Connected ? "the tunnel is up already" : "the tunnel is down already");
        need("stageLabel");
        // The stage's change timed as it comes, not at the next look of the wait below.
        m_reachedNs = 0;
        const QMetaObject::Connection watch = QObject::connect(m_vpn, &VpnService::stageChanged, [this, wanted](TunnelStage stage) {
            if (stage == wanted && !m_reachedNs)
                m_reachedNs = monotonicNs();
        });
        const auto unwatch = qScopeGuard([&] { QObject::disconnect(watch); });
        m_tappedNs = monotonicNs();
        click(need("powerTapArea"));
        waitUntil([&] { return m_vpn->currentStage() == wanted; }, kTunnelMs,
                  (wanted == TunnelStage::Connected ? u"the tunnel did not connect"_qs : u"the tunnel did not go down"_qs)
                          + u" (the stage line says \""_qs + text("stageLabel") + u"\", the message line \""_qs
                          + text("messageLine") + u"\")"_qs);
    }

    void show() const
    {
        window->show();
        waitUntil([this] { return window->isExposed(); }, 5000, u"the window did not come back"_qs);
    }

    void keepPicture(const QString &step) const
    {
        if (m_screenshots.isEmpty() || !window->isExposed())
            return;
        QDir().mkpath(m_screenshots);
        const QString path = m_screenshots + u"/window-driver-"_qs + step + u"-failed.png"_qs;
        if (window->grabWindow().save(path))
            std::fprintf(stderr, "window_driver: the window at the failure: %s\n", qPrintable(path));
    }

    VpnService *m_vpn;
    QString m_screenshots;
    long long m_tappedNs = 0;
    long long m_reachedNs = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    // As tirvo-vpn: a QApplication with its names, style, text rendering, locale and scene
    // graph.
    QApplication app(argc, argv);
    app_setup::prepareApplication();
    app_setup::chooseSceneGraph(app.arguments());
    // The driver ends when its steps do, a hidden window or not.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    const QStringList args = app.arguments();
    const qsizetype screenshotsAt = args.indexOf(u"--screenshots"_qs);
    const QString screenshots = screenshotsAt > 0 ? args.value(screenshotsAt + 1) : QString();

    const std::unique_ptr<AppServices> services = AppServices::forThisBuild();
    QmlUiHost uiHost;
    AppRootController root(services.get(), &uiHost, QString::fromUtf8(settings::kWebSiteUrl));

    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("root"), QVariant::fromValue(&root)}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tirvo/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    startup_marks::watch(window);
    root.start();
    QObject::connect(&app, &QGuiApplication::aboutToQuit, &app, [&services] { services->dispose(); });

    // Steps are read between steps only, so that the window idles in the application's own
    // event loop while the benchmark measures it.
    WindowDriver driver(window, services->vpn(), screenshots);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(chunk, n);
        input.setEnabled(false);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QStringList words = QString::fromUtf8(pending.left(end)).simplified().split(u' ', Qt::SkipEmptyParts);
            pending.remove(0, end + 1);
            if (words.isEmpty())
                continue;
            if (words == QStringList{u"quit"_qs}) {
                QCoreApplication::quit();
                return;
            }
            if (!driver.run(words)) {
                QCoreApplication::exit(1);
                return;
            }
        }
        input.setEnabled(true);
    });
    return app.exec();
}
