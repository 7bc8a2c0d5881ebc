// The main screen's real views, rendered offscreen and driven as a person would: what the
// power button, the clock, the rates, the server card, the menu and the picker show in each
// state, and where taps and keys go. Screenshots land in the build folder's test-artifacts.
#include "app/app_setup.h"
#include "app/controllers/vpn_screen_controller.h"
#include "app/user_settings.h"
#include "app/session/server_list_model.h"
#include "app/session/server_sort_model.h"
#include "core/services/api_client.h"
#include "fixtures/test_app.h"
#include "fixtures/test_printers.h"
#include "fixtures/view_driver.h"

#include <QAccessible>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Drives the real Main.qml against test doubles for the store, the server, the tunnel and the
// clock, which a new TestApp brings for each test or data row. A test first scripts the server's
// replies, usually through signedIn(), then calls root.start(), waits for the screen to settle,
// and then clicks, types or reports tunnel stages and reads the items back by object name. Replies
// have to be in place before the request that needs them goes out. Requests can also be held open
// as streams and released later, which makes the short busy states long enough to inspect. The QML
// engine is shared by the whole run, while the window and the app are replaced between tests,
// window first.
Q_IMPORT_QML_PLUGIN(TirvoPlugin)

using namespace tirvo;
using namespace std::chrono_literals;
using test::TestApp;
using Response = test::TlsTestServer::Response;

namespace {

QByteArray serversJson()
{
    // Loads of 50, 51 and 101 peers, and an offline server with 120.
    // The last names no endpoint.
    return R"({"servers":[{"id":1,"name":"mongolia-1","online":true,"active_peers":50,"endpoint":"203.0.113.10:51820"},)"
           R"({"id":2,"name":"tokyo-jp-1","online":true,"active_peers":51,"endpoint":"tokyo.tirvo.example:51820"},)"
           R"({"id":3,"name":"germany-1","online":true,"active_peers":101,"endpoint":"203.0.113.30:51820"},)"
           R"({"id":4,"name":"us-east-2","online":false,"active_peers":120,"endpoint":"203.0.113.40:51820"},)"
           R"({"id":5,"name":"it-milan-1","online":true,"active_peers":0}]})";
}

Response configReply(int id)
{
    const QByteArray config = "[Interface]\\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\\n"
                              "Address = 10.8.0.2/32\\n[Peer]\\nPublicKey = abc=\\nEndpoint = 192.0.2.1:51820\\n";
    return Response::json(200, "{\"config\":\"" + config + "\",\"endpoint\":\"192.0.2.1:51820\",\"client_ip\":\"10.8.0."
                                       + QByteArray::number(id + 1) + "\"}");
}

// The current device has an empty last_seen_at, which the sheet shows as a dash. The key phone-2
// returns in the DELETE path, and the 3 in max_devices appears in the sheet's limit line but not
// in the device-limit prompt.
const QByteArray kDevices = R"({"max_devices":3,"devices":[)"
                            R"({"id":1,"device_key":"me","name":"lab-pc","last_seen_at":"","is_current":true},)"
                            R"({"id":2,"device_key":"phone-2","name":"iPhone","last_seen_at":"2025-03-07T01:05:00Z"}]})";

// A reply that starts with no body and stays open, so the request remains in flight until the test
// writes to the streams or closes them. openStreamCount() tells when such a request has reached
// the server.
Response pending()
{
    return Response{200, {{"Content-Type", "application/json"}}, {}, Response::Mode::Stream};
}

// The longest time the event loop went without turning, beyond a 5 ms timer's own period:
// what a person would feel as a frozen window.
class StallWatch : public QObject
{
public:
    // A timer on the event loop measures the loop itself: when something blocks it, the next tick
    // comes late and the lateness is recorded. A stall is therefore seen only once the loop turns
    // again.
    StallWatch()
    {
        // A coarse timer may drift from its interval, and that drift would be counted as a stall.
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            // A tick 45 ms after the previous one counts as a stall of 40 ms. An early tick gives
            // a negative number, which cannot beat the longest values because they start at 0.
            const qint64 stall = m_since.restart() - kPeriodMs;
            if (stall > m_longest) {
                m_longest = stall;
                // The phase is read when the late tick arrives, so a stall that spans a call to
                // setPhase() is charged to the new phase.
                m_longestDuring = m_phase;
            }
            // This compares pointers, not text. It works because m_phase starts as a copy of
            // m_startUp, so start-up lasts until the first setPhase() call.
            if (m_phase != m_startUp)
                m_longestAfterStartUp = std::max(m_longestAfterStartUp, stall);
        });
        // The elapsed timer must be running before the first tick, since restart() needs a valid
        // start time to measure from.
        m_since.start();
        m_timer.start(kPeriodMs);
    }
    qint64 longestMs() const { return m_longest; }
    const char *longestDuring() const { return m_longestDuring; }
    qint64 longestAfterStartUpMs() const { return m_longestAfterStartUp; }
    // Only the pointer is kept, so the text must outlive the watch; the callers pass string
    // literals.
    void setPhase(const char *phase) { m_phase = phase; }

private:
    static constexpr int kPeriodMs = 5;
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
    // Declared before m_phase and m_longestDuring because members are initialised in declaration
    // order and both copy this pointer.
    const char *const m_startUp = "start-up";
    const char *m_phase = m_startUp;
    const char *m_longestDuring = m_startUp;
    qint64 m_longestAfterStartUp = 0;
};

// A key, and the control that must have the keyboard after it.
struct Press
{
    Qt::Key key;
    // The object name that focused() should give. Rows of a list share one name, so a press that
    // stays within the picker is written as pickerRow followed by pickerRow.
    QByteArray lands;
};

} // namespace

// Lets a test data column carry Press values, as the QList<Press> column of
// sheetsFromTheKeyboard_data() does. The macro has to stand at global scope, outside the namespace
// above.
Q_DECLARE_METATYPE(Press)

class TestMainView : public QObject, protected test::ViewDriver
{
    Q_OBJECT

    std::unique_ptr<TestApp> m_app;
    // Made once in initTestCase() and used for every load of Main.qml, unlike m_app, which init()
    // replaces.
    std::unique_ptr<QQmlApplicationEngine> m_engine;

    // Looks the controller up in the window by object name, so the result is null until the
    // signed-in screen has created it. It belongs to that window and must not be kept past
    // cleanup().
    VpnScreenController *controller() const
    {
        return window->findChild<VpnScreenController *>(QStringLiteral("vpnScreenController"));
    }

    void screenshot(const QString &name) { ViewDriver::screenshot(QStringLiteral(TIRVO_ARTIFACTS_DIR), name); }

    // The QML component an item was made from ("TextButton" for a TextButton_QMLTYPE_12).
    QString componentOf(const char *name) const
    {
        // The class name is cut at its first underscore, so a component whose own name held one
        // would come out short. A missing item gives an empty string, and the caller's comparison
        // then fails instead of crashing.
        QQuickItem *i = item(name);
        return i ? QString::fromLatin1(i->metaObject()->className()).section(u'_', 0, 0) : QString();
    }

    // Counts since the server was created, start-up included, so tests note the number before an
    // action and compare the difference. The prefix matches the plain path as well as the one with
    // ?server_id=.
    int configRequests() const
    {
        int n = 0;
        for (const auto &r : m_app->server.requests())
            n += r.target.startsWith("/api/v1/vpn/config");
        return n;
    }

    // The power button as drawn: its face, its gradient and its rings.
    struct Face
    {
        bool progress;
        int symbolSize; // 0 when the symbol is hidden
        // True when the gradient's "from" colour is exactly #B8A0FF; any other colour counts as
        // muted.
        bool bright;
        bool rings;
    };

    // A snapshot: take a new one after each change of state. It reads powerSymbol and powerButton
    // without a null check, so the main content must already have been built.
    Face face() const
    {
        QQuickItem *symbol = item("powerSymbol");
        // The symbol is drawn as text, so its size is the font's pixel size. A hidden symbol still
        // has a font, hence the explicit 0.
        return Face{shows("powerProgress"), symbol->isVisible() ? symbol->property("font").value<QFont>().pixelSize() : 0,
                    item("powerButton")->property("from").value<QColor>() == QColor(u"#B8A0FF"_qs), shows("pulseRings")};
    }

    // Scripts a stored session and ordinary replies for every endpoint the screen needs to settle.
    // Call it before root.start(). Tests that want another reply override it afterwards, because a
    // later setResponse() for the same target takes over.
    void signedIn(bool withServers = true)
    {
        // The session is in the store before the app starts, so the tests reach the signed-in
        // screen without going through a login.
        m_app->store->values.insert(u"auth_session"_qs, TestApp::storedSession());
        m_app->server.setResponse("GET", "/api/v1/servers",
                                  Response::json(200, withServers ? serversJson() : QByteArray(R"({"servers":[]})")));
        m_app->server.setResponse("GET", "/api/v1/vpn/config", configReply(0));
        // Replies are looked up by the full target, query included, so each id in serversJson()
        // needs its own entry. The plain path above covers a request that names no server.
        for (int id = 1; id <= 5; ++id)
            m_app->server.setResponse("GET", "/api/v1/vpn/config?server_id=" + QByteArray::number(id), configReply(id));
        // An event stream that opens and sends nothing, so no device event disturbs a test.
        m_app->server.setResponse("GET", "/api/v1/devices/events", Response{200, {{"Content-Type", "text/event-stream"}}, {}, Response::Mode::Stream});
    }

    // The signed-in screen, settled, with a server chosen; null (and the test failed) if not.
    VpnScreenController *openWithServerChosen()
    {
        signedIn();
        m_app->root.start();
        // The QTRY macros leave a function with a bare return, which one that returns a pointer
        // cannot use. Waiting with qWaitFor() and returning null instead leaves the failing to the
        // caller, which must check the result with QVERIFY.
        if (!QTest::qWaitFor([this] { return shows("mainContent"); }))
            return nullptr;
        VpnScreenController *c = controller();
        // selectedId() is an optional, so this asks whether a server is chosen at all, not whether
        // its id is nonzero. Both conditions are needed: the callers go on to dereference the id
        // and to start actions that a busy controller would ignore.
        if (!QTest::qWaitFor([c] { return !c->busy() && c->servers()->selectedId(); }))
            return nullptr;
        return c;
    }

    // Affects requests sent from now on; one already answered is not taken back. Covers the plain
    // path and all five ids, so it holds whichever server is chosen.
    void holdConfigRequests()
    {
        m_app->server.setResponse("GET", "/api/v1/vpn/config", pending());
        for (int id = 1; id <= 5; ++id)
            m_app->server.setResponse("GET", "/api/v1/vpn/config?server_id=" + QByteArray::number(id), pending());
    }

    // Finishes the held requests and restores the normal reply for this id alone; the other ids
    // and the plain path stay held. The body goes to whatever streams are open, so wait until the
    // request has arrived before calling this.
    void releaseConfigRequests(int id)
    {
        // Set before the streams are closed, so a request sent as soon as the held one finishes is
        // answered normally instead of hanging.
        m_app->server.setResponse("GET", "/api/v1/vpn/config?server_id=" + QByteArray::number(id), configReply(id));
        m_app->server.writeToStreams(configReply(id).body);
        m_app->server.closeStreams();
    }

private slots:
    void initTestCase()
    {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        app_setup::loadBundledFonts();
        QQuickWindow::setTextRenderType(QQuickWindow::NativeTextRendering); // as the application
        m_engine = std::make_unique<QQmlApplicationEngine>();
    }

    void init()
    {
        m_app = std::make_unique<TestApp>();
        // Initial properties are handed over when the root object is created, so they must be set
        // before load(). Setting them each time points the new window at this test's app and not
        // at the one before it.
        m_engine->setInitialProperties({{QStringLiteral("root"), QVariant::fromValue(&m_app->root)}});
        m_engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Tirvo/Main.qml")));
        QVERIFY(!m_engine->rootObjects().isEmpty());
        // The engine is shared between tests, and the window just loaded is the last of its root
        // objects.
        window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().last());
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

    void cleanup()
    {
        // The window goes first because its QML refers to objects inside m_app. The short wait
        // then lets deferred deletions and queued events run while the app still exists.
        delete window;
        window = nullptr;
        QTest::qWait(20);
        m_app.reset();
    }

    void cleanupTestCase()
    {
        // Destroyed here and not with the test object, so the engine goes while the test run and
        // its application object are still up.
        m_engine.reset();
    }

    // Every row of the power button's face table, reached the way a user reaches it.
    void powerButtonFaces()
    {
        signedIn();
        // Held before the start, so start-up stops at the configuration request and the loading
        // ring stays up long enough to be checked.
        holdConfigRequests();
        m_app->root.start();
        QTRY_VERIFY(shows("signedInScreen"));

        // Start-up: one ring in the middle and nothing else.
        QTRY_VERIFY(shows("loadingRing"));
        QVERIFY(!shows("menuButton"));
        QVERIFY(!shows("powerButton"));
        screenshot(u"main-1-loading.png"_qs);

        VpnScreenController *c = controller();
        QVERIFY(c);
        // Without this wait the release could come before the request, find no stream to write to,
        // and leave the later request held. The request also shows that the server list is in, so
        // the id can be dereferenced below.
        QTRY_COMPARE(m_app->server.openStreamCount(), 1);
        releaseConfigRequests(int(*c->servers()->selectedId()));
        QTRY_VERIFY(!c->busy());
        QVERIFY(shows("mainContent"));
        QVERIFY(!shows("loadingRing"));

        // Other stage, idle: symbol 48, muted, no rings, a tap connects.
        QCOMPARE(text("stageLabel"), u"Холбогдоогүй"_qs);
        QCOMPARE(text("clock"), u"00:00:00"_qs);
        QCOMPARE(text("downloadColumnValue"), u"—"_qs);
        QCOMPARE(text("uploadColumnValue"), u"—"_qs);
        QVERIFY(!shows("messageLine"));
        QVERIFY(shows("chevron"));
        QCOMPARE(text("addressLine"), u"10.8.0.%1"_qs.arg(*c->servers()->selectedId() + 1));
        Face f = face();
        QVERIFY(!f.progress && f.symbolSize == 48 && !f.bright && !f.rings);
        screenshot(u"main-2-idle.png"_qs);

        // A tap: busy while the configuration is fetched. Other stage, busy: progress ring,
        // muted, no rings, taps go nowhere.
        holdConfigRequests();
        click(item("powerTapArea"));
        QTRY_VERIFY(c->busy());
        // The symbol size is 0 here because the progress ring replaces the symbol while the app is
        // busy.
        f = face();
        QVERIFY(f.progress && f.symbolSize == 0 && !f.bright && !f.rings);
        // The first tap's request must have reached the server before the count is taken, or it
        // would later look like a request from the second tap.
        QTRY_COMPARE(m_app->server.openStreamCount(), 1);
        const int before = configRequests();
        click(item("powerTapArea"));
        // Something that must not happen cannot be waited for, so the event loop gets a fixed time
        // in which a wrong request would show up.
        QTest::qWait(50);
        QCOMPARE(configRequests(), before);

        // Connecting while busy: progress ring, bright, rings.
        m_app->tunnel->report(TunnelStage::Connecting);
        QCOMPARE(text("stageLabel"), u"Холбогдож байна…"_qs);
        f = face();
        QVERIFY(f.progress && f.bright && f.rings);
        screenshot(u"main-3-connecting.png"_qs);

        // Connecting, idle: symbol 48, bright, rings, a tap does nothing.
        releaseConfigRequests(int(*c->servers()->selectedId()));
        QTRY_VERIFY(!c->busy());
        // The released configuration lets the first tap's connect go on to the tunnel. Exactly one
        // start shows that the second tap was dropped, not queued.
        QCOMPARE(m_app->tunnel->starts.size(), 1);
        f = face();
        QVERIFY(!f.progress && f.symbolSize == 48 && f.bright && f.rings);
        click(item("powerTapArea"));
        QTest::qWait(50);
        QCOMPARE(m_app->tunnel->stops, 0);
        QCOMPARE(m_app->tunnel->starts.size(), 1);

        // Connected: symbol 52, bright, rings; the clock runs and the rates show.
        m_app->tunnel->report(TunnelStage::Connected);
        QCOMPARE(text("stageLabel"), u"Холболтын хугацаа"_qs);
        QCOMPARE(text("downloadColumnValue"), u"0.00 Mbps"_qs);
        // 25 hours on, without 90,000 ticks on the way.
        m_app->clock->setNow(DateTime::fromEpochMicros(m_app->clock->now().toEpochMicros() + 25LL * 3600 * 1000000 - 1000000));
        m_app->clock->advance(1s);
        QCOMPARE(text("clock"), u"25:00:00"_qs);
        // One speed comes as a number and the other as text, and both must be accepted. The
        // expected figures fit value × 1024 × 8 bits: 1220.7 gives 9,999,974, shown as 10.00 Mbps,
        // and 12.5 gives 102,400, shown as 0.10.
        m_app->tunnel->reportTraffic({{u"downloadSpeed"_qs, 1220.7}, {u"uploadSpeed"_qs, u"12.5"_qs}});
        m_app->clock->advance(1s);
        QCOMPARE(text("downloadColumnValue"), u"10.00 Mbps"_qs);
        QCOMPARE(text("uploadColumnValue"), u"0.10 Mbps"_qs);
        f = face();
        QVERIFY(!f.progress && f.symbolSize == 52 && f.bright && f.rings);
        QTest::qWait(700); // the rings swell between two pictures
        screenshot(u"main-4-connected.png"_qs);

        // Out of sight the rings hold still (no frame is drawn for them), then go on.
        window->hide();
        // The value is sampled only after the pause has taken effect, since the animation could
        // still move it before then. While paused it must stay exactly equal, so no tolerance is
        // used.
        QTRY_VERIFY(c->pulsePaused());
        const qreal held = item("pulseRings")->property("progress").toReal();
        QTest::qWait(100);
        QCOMPARE(item("pulseRings")->property("progress").toReal(), held);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_VERIFY(!c->pulsePaused());
        QTRY_VERIFY(item("pulseRings")->property("progress").toReal() != held);

        // Connected and busy (a reload): still the symbol, and a tap disconnects.
        m_app->server.setResponse("GET", "/api/v1/servers", pending());
        c->connection()->reload();
        QTRY_VERIFY(c->busy());
        f = face();
        // Busy shows the progress ring while idle or connecting, but not while connected, where
        // the button must keep offering to disconnect.
        QVERIFY(!f.progress && f.symbolSize == 52);
        click(item("powerTapArea"));
        QTRY_COMPARE(m_app->tunnel->stops, 1);
        QTRY_COMPARE(text("stageLabel"), u"Холбогдоогүй"_qs);
        QCOMPARE(text("downloadColumnValue"), u"—"_qs);
        QCOMPARE(text("clock"), u"00:00:00"_qs);
        QVERIFY(!face().rings);
        // The ordinary reply is restored first, then the held request gets its body and its stream
        // is closed, so the reload ends normally before the test does.
        m_app->server.setResponse("GET", "/api/v1/servers", Response::json(200, serversJson()));
        m_app->server.writeToStreams(serversJson());
        m_app->server.closeStreams();
        QTRY_VERIFY(!c->busy());
    }

    void stageLabels_data()
    {
        QTest::addColumn<TunnelStage>("stage");
        QTest::addColumn<QString>("label");
        QTest::newRow("connected") << TunnelStage::Connected << u"Холболтын хугацаа"_qs;
        QTest::newRow("connecting") << TunnelStage::Connecting << u"Холбогдож байна…"_qs;
        QTest::newRow("authenticating") << TunnelStage::Authenticating << u"Холбогдож байна…"_qs;
        // Reconnect and Denied count as neither connected nor connecting, so both get the same
        // label as an idle tunnel.
        QTest::newRow("reconnect") << TunnelStage::Reconnect << u"Холбогдоогүй"_qs;
        QTest::newRow("denied") << TunnelStage::Denied << u"Холбогдоогүй"_qs;
    }

    void stageLabels()
    {
        QFETCH(TunnelStage, stage);
        QFETCH(QString, label);
        signedIn();
        m_app->root.start();
        QTRY_VERIFY(shows("mainContent"));
        // The tunnel pointer may still be null when the content appears, so it is waited for
        // before the report dereferences it.
        QTRY_VERIFY(m_app->tunnel);
        // The stage comes straight from the tunnel without a tap, which reaches stages a click
        // could not produce on its own.
        m_app->tunnel->report(stage);
        QCOMPARE(text("stageLabel"), label);
    }

    void errorLineAndMenu()
    {
        signedIn();
        m_app->root.start();
        QTRY_VERIFY(shows("mainContent"));
        VpnScreenController *c = controller();
        QTRY_VERIFY(!c->busy());
        const auto sceneRect = [](QQuickItem *i) { return QRectF(i->mapToScene(QPointF(0, 0)), i->size()); };
        // Where the pointer finds them; a message line shown above them moves nothing below it.
        const QRectF button = sceneRect(item("powerButton"));
        const QRectF card = sceneRect(item("serverCard"));
        screenshot(u"main-5a-before-notice.png"_qs);

        // A refused start: the message line and a notice.
        m_app->tunnel->startAccepted = false;
        click(item("powerTapArea"));
        QTRY_VERIFY(shows("messageLine"));
        QCOMPARE(text("messageLine"), u"VPN could not start."_qs);
        QCOMPARE(item("messageLine")->property("color").value<QColor>(), QColor(u"#FF8A8A"_qs));
        QTRY_VERIFY(shows("notice"));
        // It floats at the bottom, in room kept for it: it covers no control, and none moves.
        QQuickItem *noticeFace = object("notice")->property("background").value<QQuickItem *>();
        QVERIFY(noticeFace);
        QTRY_VERIFY(sceneRect(noticeFace).bottom() > window->height() - 40);
        QTest::qWait(300); // past any animation the layout could have started
        QVERIFY(!sceneRect(noticeFace).intersects(sceneRect(item("powerButton"))));
        QVERIFY(!sceneRect(noticeFace).intersects(sceneRect(item("serverCard"))));
        QCOMPARE(sceneRect(item("powerButton")), button);
        QCOMPARE(sceneRect(item("serverCard")), card);
        screenshot(u"main-5-error.png"_qs);
        // A notice of two lines fits the same room.
        m_app->uiHost.showNotice(u"Сервертэй холбогдож чадсангүй. Интернэт холболтоо шалгаад дахин оролдоно уу."_qs);
        QTRY_VERIFY(noticeFace->height() > 50);
        QVERIFY(!sceneRect(noticeFace).intersects(sceneRect(item("powerButton"))));
        screenshot(u"main-5b-two-line-notice.png"_qs);
        m_app->uiHost.showNotice(QString()); // gone again
        QTRY_VERIFY(!shows("notice"));
        QCOMPARE(sceneRect(item("powerButton")), button);
        QCOMPARE(sceneRect(item("serverCard")), card);

        // The menu, opened while busy: its actions do nothing until it is opened again.
        holdConfigRequests();
        c->connection()->reload();
        QTRY_VERIFY(c->busy());
        click(item("menuButton"));
        QTRY_VERIFY(shows("menuSheet"));
        QCOMPARE(item("menuEmail")->property("title").toString(), u"bat@example.mn"_qs);
        QTRY_COMPARE(m_app->server.openStreamCount(), 1);
        releaseConfigRequests(int(*c->servers()->selectedId()));
        QTRY_VERIFY(!c->busy());
        const int before = configRequests();
        click(item("menuReload"));
        QTest::qWait(100);
        QVERIFY(shows("menuSheet")); // inert: still open, nothing started
        QCOMPARE(configRequests(), before);
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!object("menuSheet"));
        // The keyboard is back in the window: Tab goes on from there.
        QTest::keyClick(window, Qt::Key_Tab);
        QVERIFY(window->activeFocusItem() && showsKeyboardFocus(window->activeFocusItem()));

        click(item("menuButton"));
        QTRY_VERIFY(shows("menuSheet"));
        screenshot(u"main-6-menu.png"_qs);
        click(item("menuReload"));
        QTRY_VERIFY(!object("menuSheet"));
        QTRY_COMPARE(configRequests(), before + 1);
    }

    // What the window says when the tunnel is cut without a tap: the device removed (its own
    // words stay, "Салгах" below them, as the kill switch keeps blocking), the event stream
    // lost (the block's words), and the tunnel service lost (the stage unknown, never "not
    // connected"; the power button tries again).
    void cutsAsTheWindowShowsThem_data()
    {
        QTest::addColumn<QString>("cut");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("blocking");
        QTest::newRow("revoked") << u"revoked"_qs << u"Холбогдоогүй"_qs
                                 << u"Энэ төхөөрөмж бүртгэлээс хасагдсан тул VPN салгагдлаа."_qs << true;
        QTest::newRow("stream lost") << u"stream"_qs << u"Холбогдоогүй"_qs
                                     << u"Интернэт хаалттай: VPN тасарсан. Дахин холбогдоно уу эсвэл салгана уу."_qs << true;
        QTest::newRow("service lost") << u"service"_qs << u"Төлөв тодорхойгүй"_qs
                                      << u"VPN үйлчилгээтэй холболт тасарлаа. VPN асаалттай хэвээр байж магадгүй."_qs << false;
    }

    void cutsAsTheWindowShowsThem()
    {
        QFETCH(QString, cut);
        QFETCH(QString, stage);
        QFETCH(QString, message);
        QFETCH(bool, blocking);
        VpnScreenController *c = openWithServerChosen();
        QVERIFY(c);
        click(item("powerTapArea"));
        QTRY_COMPARE(m_app->tunnel->starts.size(), 1);
        m_app->tunnel->report(TunnelStage::Connecting);
        m_app->tunnel->report(TunnelStage::Connected);
        QTRY_VERIFY(c->connection()->sessionMonitorWatching());
        QTRY_COMPARE(m_app->server.openStreamCount(), 1);
        if (cut == u"revoked") {
            m_app->server.writeToStreams("data: {\"event\":\"device_revoked\"}\n");
        } else if (cut == u"stream") {
            m_app->server.pauseListening();
            m_app->server.closeStreams();
        } else {
            m_app->tunnel->reportLost(u"VPN үйлчилгээтэй холболт тасарлаа. VPN асаалттай хэвээр байж магадгүй."_qs);
        }
        QTRY_COMPARE_WITH_TIMEOUT(text("messageLine"), message, 10000);
        QTRY_COMPARE(text("stageLabel"), stage);
        QCOMPARE(shows("stopBlockingButton"), blocking);
        QVERIFY(!item("pulseRings")->isVisible());
        QVERIFY(c->powerEnabled());
        QTRY_VERIFY(!c->busy());
        QTest::qWait(200);
        screenshot(u"main-19-cut-%1.png"_qs.arg(cut));
        if (cut == u"stream")
            m_app->server.resumeListening();
    }

    // A tunnel dropped under the kill switch: the message line says the internet is blocked
    // and offers "Салгах"; the settings hold the switch, which counts from the next connect.
    void killSwitchBlockAndSetting()
    {
        VpnScreenController *c = openWithServerChosen();
        QVERIFY(c);
        click(item("powerTapArea"));
        QTRY_COMPARE(m_app->tunnel->starts.size(), 1);
        QCOMPARE(m_app->tunnel->starts.last().killSwitch, true); // on unless turned off
        m_app->tunnel->report(TunnelStage::Connecting);
        m_app->tunnel->report(TunnelStage::Connected);
        QTRY_VERIFY(!c->busy());

        m_app->tunnel->reportBlocking(true);
        m_app->tunnel->report(TunnelStage::Disconnected);
        QTRY_VERIFY(shows("messageLine"));
        QCOMPARE(text("messageLine"),
                 u"Интернэт хаалттай: VPN тасарсан. Дахин холбогдоно уу эсвэл салгана уу."_qs);
        QCOMPARE(item("messageLine")->property("color").value<QColor>(), QColor(u"#FF8A8A"_qs));
        QVERIFY(shows("stopBlockingButton"));
        QCOMPARE(text("stopBlockingButton"), u"Салгах"_qs);
        QCOMPARE(componentOf("stopBlockingButton"), u"TextButton"_qs);
        QTRY_VERIFY(shows("notice"));
        QVERIFY(c->powerEnabled()); // connecting again is one tap away
        screenshot(u"main-18-kill-switch-blocking.png"_qs);

        m_app->tunnel->onStop = [this] { m_app->tunnel->reportBlocking(false); };
        click(item("stopBlockingButton"));
        QTRY_COMPARE(m_app->tunnel->stops, 1);
        QTRY_VERIFY(!shows("stopBlockingButton"));
        QTRY_VERIFY(!shows("messageLine"));

        // The switch is in the settings, which the menu opens.
        click(item("menuButton"));
        QTRY_VERIFY(shows("menuSheet"));
        QCOMPARE(item("menuSettings")->property("title").toString(), u"Тохиргоо"_qs);
        click(item("menuSettings"));
        QTRY_VERIFY(shows("settingsSheet"));
        QTRY_VERIFY(!object("menuSheet"));
        QCOMPARE(item("settingsKillSwitch")->property("title").toString(), u"Интернэт хамгаалалт"_qs);
        QCOMPARE(item("settingsKillSwitch")->property("subtitle").toString(), u"VPN тасарвал интернэтийг хаана"_qs);
        QVERIFY(item("settingsKillSwitchSwitch")->property("checked").toBool());
        // Switched in place: the sheet stays open and shows the new value.
        click(item("settingsKillSwitch"));
        QTRY_VERIFY(!item("settingsKillSwitchSwitch")->property("checked").toBool());
        QVERIFY(!m_app->services->settings()->killSwitch());
        QVERIFY(shows("settingsSheet"));
        // And from the keyboard.
        item("settingsKillSwitch")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key_Space);
        QTRY_VERIFY(m_app->services->settings()->killSwitch());
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(!m_app->services->settings()->killSwitch());
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!object("settingsSheet"));

        click(item("powerTapArea"));
        QTRY_COMPARE(m_app->tunnel->starts.size(), 2);
        QCOMPARE(m_app->tunnel->starts.last().killSwitch, false);
    }

    // A backend that takes ten seconds over every answer: the window keeps drawing and
    // answering the whole time, and what stays enabled while a request is out works: the
    // menu (its actions inert), the server picker, and the power button once connected.
    // The longest stall of the event loop is printed for the record.
    void slowBackendKeepsTheWindowResponsive()
    {
        signedIn();
        // Set before the start, so the start-up requests are slow as well.
        m_app->server.setDelay(10000);
        // Created before the start, so the stalls of start-up are measured too.
        StallWatch stalls;
        m_app->root.start();
        QTRY_VERIFY(shows("loadingRing"));
        QVERIFY(!shows("menuButton"));
        VpnScreenController *c = controller();
        // The two requests follow one another at ten seconds each, so about 20 seconds pass; the
        // default five-second wait would give up far too early.
        QTRY_VERIFY_WITH_TIMEOUT(!c->busy() && c->connection()->hasConfig(), 30000); // servers, then the configuration
        QVERIFY(shows("mainContent"));

        // A tap waits ten seconds for a fresh configuration.
        stalls.setPhase("the tap");
        click(item("powerTapArea"));
        QTRY_VERIFY(shows("powerProgress"));
        // Read while the tap's configuration is still ten seconds away, so the start this tap
        // leads to is not yet counted and must later appear as exactly one more.
        const int starts = m_app->tunnel->starts.size();
        click(item("powerTapArea")); // no second connect
        stalls.setPhase("the menu");
        click(item("menuButton"));
        QTRY_VERIFY(shows("menuSheet"));
        click(item("menuReload"));
        QTest::qWait(100);
        QVERIFY(shows("menuSheet")); // inert while busy
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!object("menuSheet"));
        stalls.setPhase("the picker");
        click(item("serverCard"));
        QTRY_VERIFY(shows("pickerList"));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!object("serverPicker"));
        // Confirms that the menu and the picker were opened and closed while the request was still
        // out; otherwise the steps above would have proved nothing about a busy window.
        QVERIFY(c->busy());
        stalls.setPhase("connecting");
        // The ten seconds began at the tap, so 15 seconds is enough for what is left of them.
        QTRY_VERIFY_WITH_TIMEOUT(!c->busy(), 15000);
        QCOMPARE(m_app->tunnel->starts.size(), starts + 1);
        m_app->tunnel->report(TunnelStage::Connected);
        QTRY_COMPARE(text("stageLabel"), u"Холболтын хугацаа"_qs);

        // A reload from the menu while connected: busy, yet a tap disconnects at once.
        stalls.setPhase("the reload");
        click(item("menuButton"));
        QTRY_VERIFY(shows("menuSheet"));
        click(item("menuReload"));
        QTRY_VERIFY(c->busy());
        click(item("powerTapArea"));
        // The default wait is five seconds, shorter than the server's delay, so a stop seen here
        // did not wait for the reload's answer.
        QTRY_COMPARE(m_app->tunnel->stops, 1);
        QTRY_COMPARE(text("stageLabel"), u"Холбогдоогүй"_qs);
        // The figures are printed and not checked, so a long stall on a loaded machine does not
        // fail the test. Start-up is reported apart from the rest because loading the screen has
        // its own cost.
        std::printf("longest event-loop stall with a backend answering in 10 s: %lld ms (during %s);"
                    " after start-up %lld ms\n",
                    stalls.longestMs(), stalls.longestDuring(), stalls.longestAfterStartUpMs());
        // Output to a pipe or file is buffered, and flushing keeps the line in its place among the
        // test's other output.
        std::fflush(stdout);
        screenshot(u"main-14-slow-backend.png"_qs);
    }

    void pickerRows()
    {
        VpnScreenController *c = openWithServerChosen();
        QVERIFY(c);
        click(item("serverCard"));
        QTRY_VERIFY(shows("serverPicker"));
        QTRY_VERIFY(item("pickerList"));
        QQuickItem *list = item("pickerList");
        QTRY_COMPARE(list->property("count").toInt(), 5);
        QCOMPARE(text("pickerTitle"), u"Сервер сонгох"_qs);
        // The sheet takes 60 percent of the window's height; both sides are rounded so that
        // fractions of a pixel do not matter.
        QCOMPARE(qRound(object("serverPicker")->property("height").toReal()), qRound(window->height() * 0.6));

        // The rows as drawn.
        QTRY_VERIFY(delegates("pickerList", u"pickerRow"_qs).size() >= 4);
        const QList<QQuickItem *> rows = delegates("pickerList", u"pickerRow"_qs);
        QVERIFY(rows.size() >= 4);
        // The names inside a row repeat in every row, so the search starts from the row and not
        // from the window.
        auto rowText = [](QQuickItem *row, const char *name) {
            return row->findChild<QQuickItem *>(QString::fromLatin1(name))->property("text").toString();
        };
        auto rowChild = [](QQuickItem *row, const char *name) { return row->findChild<QQuickItem *>(QString::fromLatin1(name)); };
        QCOMPARE(rowText(rows[0], "rowName"), u"mongolia 1"_qs);
        QCOMPARE(rowText(rows[0], "rowLoad"), u"Бага"_qs);
        QCOMPARE(rowText(rows[1], "rowLoad"), u"Дунд"_qs);
        QCOMPARE(rowText(rows[2], "rowLoad"), u"Их"_qs);
        QCOMPARE(rowChild(rows[2], "rowLoadIcon")->property("color").value<QColor>(), QColor(u"#EF5350"_qs));
        QCOMPARE(rowText(rows[3], "rowLoad"), u"Их"_qs);
        // The offline server keeps the label its 120 peers earn, but its icon is faded to white at
        // alpha 0x3D, 61 of 255, in place of the red used for the online row above.
        QCOMPARE(rowChild(rows[3], "rowLoadIcon")->property("color").value<QColor>(), QColor(0xFF, 0xFF, 0xFF, 0x3D));
        // Counts the visible check marks, so a mark on a second row fails the test even when the
        // right row has one.
        int checks = 0;
        for (QQuickItem *row : rows)
            checks += rowChild(row, "rowCheck")->isVisible();
        QCOMPARE(checks, 1);
        QCOMPARE(rowChild(rows[int(*c->servers()->selectedId()) - 1], "rowCheck")->isVisible(), true);
        screenshot(u"main-7-picker.png"_qs);

        // A tap on an offline server chooses it like any other.
        click(rows[3]);
        QTRY_VERIFY(!object("serverPicker"));
        QTRY_COMPARE(c->servers()->selectedId(), std::optional<qint64>(4));
        QTRY_COMPARE(text("serverName"), u"us east 2"_qs);
        // Server 4's address, 4 + 1, arrives only with a new configuration, so this shows that
        // choosing a server also fetches its configuration.
        QTRY_COMPARE(text("addressLine"), u"10.8.0.5"_qs);
    }

    // "Тохиргоо" from the menu: three switches, each a keyboard stop with its name; starting
    // with the desktop writes the session's autostart entry and removes it again; an entry
    // that cannot be written says so and leaves the switch off.
    void settingsSheet()
    {
        VpnScreenController *c = openWithServerChosen();
        QVERIFY(c);
        UserSettings *settings = m_app->services->settings();
        click(item("menuButton"));
        QTRY_VERIFY(shows("menuSettings"));
        click(item("menuSettings"));
        QTRY_VERIFY(shows("settingsSheet"));
        QCOMPARE(text("settingsTitle"), u"Тохиргоо"_qs);
        const struct
        {
            const char *name;
            QString title, subtitle;
            bool on;
        } rows[] = {{"settingsKillSwitch", u"Интернэт хамгаалалт"_qs, u"VPN тасарвал интернэтийг хаана"_qs, true},
                    {"settingsStartWithDesktop", u"Нэвтрэхэд эхлэх"_qs, u"Компьютерт нэвтрэхэд далд эхэлнэ"_qs, false},
                    {"settingsConnectWhenStarted", u"Эхлэхэд холбогдох"_qs, u"Сонгосон серверт автоматаар холбогдоно"_qs,
                     false}};
        for (const auto &row : rows) {
            QVERIFY2(shows(row.name), row.name);
            QCOMPARE(item(row.name)->property("title").toString(), row.title);
            QCOMPARE(item(row.name)->property("subtitle").toString(), row.subtitle);
            QCOMPARE(accessibleName(item(row.name)), row.title);
            QCOMPARE(item(row.name)->property("activeFocusOnTab").toBool(), true);
            QCOMPARE(item((QByteArray(row.name) + "Switch").constData())->property("checked").toBool(), row.on);
        }

        click(item("settingsStartWithDesktop"));
        QTRY_VERIFY(settings->startWithDesktop());
        QVERIFY(m_app->autostartEntryExists());
        QVERIFY(item("settingsStartWithDesktopSwitch")->property("checked").toBool());
        // The keyboard switches the next one.
        item("settingsStartWithDesktop")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(window->activeFocusItem(), item("settingsConnectWhenStarted"));
        QTest::keyClick(window, Qt::Key_Space);
        QTRY_VERIFY(settings->connectWhenStarted());
        QTRY_VERIFY(item("settingsConnectWhenStartedSwitch")->property("checked").toBool());
        screenshot(u"main-21-settings.png"_qs);

        click(item("settingsStartWithDesktop"));
        QTRY_VERIFY(!settings->startWithDesktop());
        QVERIFY(!m_app->autostartEntryExists());
        QVERIFY(m_app->breakAutostart());
        click(item("settingsStartWithDesktop"));
        QTRY_VERIFY(shows("notice"));
        QCOMPARE(m_app->uiHost.notice(), u"Нэвтрэхэд эхлэх тохиргоог хадгалж чадсангүй."_qs);
        QVERIFY(!item("settingsStartWithDesktopSwitch")->property("checked").toBool());
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!object("settingsSheet"));
    }

    // Round trips beside the load: measured once the list has loaded and again as the picker
    // opens; "—" in grey where a host did not answer or names no endpoint; the order by
    // name, round trip or load, kept for the next time; "VPN-ээр" on figures measured
    // through the tunnel.
    void pickerRoundTrips()
    {
        m_app->latency->figures = {{u"203.0.113.10"_qs, 84.2}, {u"tokyo.tirvo.example"_qs, 21.6},
                                   {u"203.0.113.30"_qs, 47.5}};
        VpnScreenController *c = openWithServerChosen();
        QVERIFY(c);
        // The order's chips, by their place in the header's row (a repeater's items are no
        // children to look up by name).
        auto chip = [this](int order) -> QQuickItem * {
            for (QQuickItem *each : item("pickerOrder")->childItems()) {
                if (each->objectName() == u"pickerOrder"_qs + QString::number(order))
                    return each;
            }
            return nullptr;
        };
        QTRY_COMPARE(m_app->latency->rounds.size(), 1);
        QCOMPARE(m_app->latency->rounds[0], (QStringList{u"203.0.113.10"_qs, u"tokyo.tirvo.example"_qs,
                                                         u"203.0.113.30"_qs, u"203.0.113.40"_qs}));
        click(item("serverCard"));
        QTRY_VERIFY(shows("serverPicker"));
        QTRY_COMPARE(m_app->latency->rounds.size(), 2);
        QCOMPARE(chip(0)->property("label").toString(), u"Нэр"_qs);
        QCOMPARE(chip(1)->property("label").toString(), u"Саатал"_qs);
        QCOMPARE(chip(2)->property("label").toString(), u"Ачаалал"_qs);
        QVERIFY(chip(0)->property("active").toBool());

        auto rowText = [](QQuickItem *row, const char *name) {
            return row->findChild<QQuickItem *>(QString::fromLatin1(name))->property("text").toString();
        };
        auto column = [&](const char *name) {
            QStringList out;
            for (QQuickItem *row : delegates("pickerList", u"pickerRow"_qs))
                out.append(rowText(row, name));
            return out;
        };
        QTRY_COMPARE(column("rowLatency").mid(0, 4), (QStringList{u"84 ms"_qs, u"22 ms"_qs, u"48 ms"_qs, u"—"_qs}));
        QQuickItem *silent = delegates("pickerList", u"pickerRow"_qs).at(3);
        QCOMPARE(silent->findChild<QQuickItem *>(u"rowLatency"_qs)->property("color").value<QColor>().alpha(), 77); // 30 %
        QCOMPARE(QAccessible::queryAccessibleInterface(silent)->text(QAccessible::Description), u"Их, —"_qs);
        screenshot(u"main-22-picker-round-trips.png"_qs);

        click(chip(1));
        QTRY_COMPARE(column("rowName").mid(0, 4),
                     (QStringList{u"tokyo jp 1"_qs, u"germany 1"_qs, u"mongolia 1"_qs, u"us east 2"_qs}));
        QVERIFY(chip(1)->property("active").toBool());
        QCOMPARE(m_app->services->settings()->serverOrder(), 1);
        screenshot(u"main-23-picker-by-round-trip.png"_qs);
        click(chip(2));
        QTRY_COMPARE(column("rowName").mid(0, 4),
                     (QStringList{u"it milan 1"_qs, u"mongolia 1"_qs, u"tokyo jp 1"_qs, u"germany 1"_qs}));
        click(chip(1));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!object("serverPicker"));

        // Connected: the figures went through the tunnel; the order is still by round trip.
        click(item("powerTapArea"));
        QTRY_COMPARE(m_app->tunnel->starts.size(), 1);
        m_app->tunnel->report(TunnelStage::Connecting);
        m_app->tunnel->report(TunnelStage::Connected);
        QTRY_VERIFY(!c->busy());
        click(item("serverCard"));
        QTRY_VERIFY(shows("serverPicker"));
        QTRY_COMPARE(m_app->latency->rounds.size(), 3);
        QVERIFY(chip(1)->property("active").toBool());
        QTRY_VERIFY(delegates("pickerList", u"pickerRow"_qs).size() >= 3);
        // Every figure but the chosen server's (the tunnel runs to it, outside itself).
        QTest::qWait(100);
        int marked = 0;
        for (QQuickItem *row : delegates("pickerList", u"pickerRow"_qs)) {
            const bool measured = rowText(row, "rowLatency") != u"—"_qs;
            const bool chosen = row->property("selected").toBool();
            QCOMPARE(row->findChild<QQuickItem *>(u"rowThroughTunnel"_qs)->isVisible(), measured && !chosen);
            marked += measured && !chosen;
            QCOMPARE(rowText(row, "rowThroughTunnel"), u"VPN-ээр"_qs);
        }
        QVERIFY(marked >= 2);
        screenshot(u"main-24-picker-through-tunnel.png"_qs);
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!object("serverPicker"));
    }

    void emptyPickerShowsHandleAndTitle()
    {
        signedIn();
        m_app->root.start();
        QTRY_VERIFY(shows("mainContent"));
        ServerListModel none;
        ServerSortModel rows(&none);
        auto pick = m_app->uiHost.pickServer(&rows);
        QTRY_VERIFY(shows("serverPicker"));
        QVERIFY(shows("pickerHandle"));
        QVERIFY(shows("pickerTitle"));
        QCOMPARE(item("pickerList")->property("count").toInt(), 0);
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!object("serverPicker"));
    }

    void cardWithoutServers()
    {
        // An empty but successful server list. The card then falls back to a fixed name and flag,
        // drops the chevron, and a tap opens nothing.
        signedIn(false);
        m_app->root.start();
        QTRY_VERIFY(shows("mainContent"));
        QTRY_VERIFY(!controller()->busy());
        QCOMPARE(text("serverName"), u"mongolia"_qs);
        QCOMPARE(item("cardFlag")->property("glyph").toString(), u"🇲🇳"_qs);
        QVERIFY(!shows("chevron"));
        click(item("serverCard"));
        QTest::qWait(100);
        QVERIFY(!object("serverPicker"));
    }

    void devicesSheetFromTheMenu()
    {

        signedIn();
        m_app->server.setResponse("GET", "/api/v1/devices", Response::json(200, kDevices));
        // Scripts the removal of the second device only; the reply has no body, as status 204
        // requires.
        m_app->server.setResponse("DELETE", "/api/v1/devices/phone-2", Response{204, {}, {}});
        m_app->root.start();
        QTRY_VERIFY(shows("mainContent"));
        QTRY_VERIFY(!controller()->busy());

        click(item("menuButton"));
        QTRY_VERIFY(shows("menuSheet"));
        click(item("menuDevices"));
        QTRY_VERIFY(shows("devicesSheet"));
        QCOMPARE(qRound(object("devicesSheet")->property("height").toReal()), qRound(window->height() * 0.5));
        // The list does not exist until the sheet has built it; -1 stands for that, so the
        // comparison goes on waiting instead of dereferencing null.
        QTRY_COMPARE(item("devicesList") ? item("devicesList")->property("count").toInt() : -1, 2);
        QCOMPARE(text("devicesTitle"), u"Миний төхөөрөмжүүд"_qs);
        QCOMPARE(text("limitLine"), u"Нэг бүртгэлд хамгийн ихдээ 3 төхөөрөмж."_qs);
        QTRY_COMPARE(delegates("devicesList", u"deviceRow"_qs).size(), 2); // built as they come into view
        const QList<QQuickItem *> rows = delegates("devicesList", u"deviceRow"_qs);
        QCOMPARE(rows.size(), 2);
        auto child = [](QQuickItem *row, const char *name) { return row->findChild<QQuickItem *>(QString::fromLatin1(name)); };
        // The dash stands for the empty last_seen_at of the current device.
        QCOMPARE(child(rows[0], "deviceDetail")->property("text").toString(), u"Энэ төхөөрөмж · —"_qs);
        QCOMPARE(child(rows[0], "deviceChip")->property("label").toString(), u"Идэвхтэй"_qs);
        QCOMPARE(child(rows[1], "deviceChip")->property("label").toString(), u"Устгах"_qs);
        screenshot(u"main-8-devices.png"_qs);

        // The current device's chip does nothing; another's asks first.
        click(child(rows[0], "deviceChip"));
        QTest::qWait(100);
        QVERIFY(!object("confirmRemovalDialog"));
        click(child(rows[1], "deviceChip"));
        QTRY_VERIFY(shows("confirmRemovalDialog"));
        QCOMPARE(text("confirmTitle"), u"iPhone устгах уу?"_qs);
        QCOMPARE(componentOf("confirmCancel"), u"TextButton"_qs);
        screenshot(u"main-9-confirm-removal.png"_qs);
        // The corner of the window lies outside the dialog. Closing it this way must count as a
        // refusal, so the loop below checks that no DELETE was sent, while the sheet underneath
        // stays open.
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5)); // outside: no
        QTRY_VERIFY(!object("confirmRemovalDialog"));
        QVERIFY(shows("devicesSheet"));
        for (const auto &r : m_app->server.requests())
            QVERIFY(r.method != "DELETE");

        // Taken after the screen has settled, so the one extra request below can be put down to
        // the removal.
        const int configsBefore = configRequests();
        click(child(rows[1], "deviceChip"));
        QTRY_VERIFY(shows("confirmRemove"));
        click(item("confirmRemove"));
        QTRY_VERIFY(std::any_of(m_app->server.requests().begin(), m_app->server.requests().end(),
                                [](const auto &r) { return r.method == "DELETE" && r.target == "/api/v1/devices/phone-2"; }));
        QTRY_COMPARE(configRequests(), configsBefore + 1); // the main screen refreshes its configuration
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!object("devicesSheet"));
    }

    // The sheet while its first list comes, with an empty list, and with an error alone.
    void devicesSheetStates()
    {
        signedIn();
        // Only the device list is held; the rest of start-up gets its normal replies, so the
        // controller can become idle.
        m_app->server.setResponse("GET", "/api/v1/devices", pending());
        m_app->root.start();
        QTRY_VERIFY(shows("mainContent"));
        QTRY_VERIFY(!controller()->busy());
        // Opens the sheet directly, since its states matter here and not the way through the menu.
        controller()->connection()->showDevices();
        QTRY_VERIFY(shows("devicesSheet"));
        QTRY_VERIFY(shows("devicesProgress"));
        QVERIFY(!shows("limitLine"));
        // Refresh is disabled while a list is being loaded, so a second request cannot be started
        // over the first.
        QVERIFY(!item("devicesRefresh")->isEnabled());
        screenshot(u"main-11-devices-loading.png"_qs);

        // The first list fails: the error line alone, and refresh is available again.
        m_app->server.setResponse("GET", "/api/v1/devices", Response::json(500, R"({"error":"internal"})"));
        m_app->server.closeStreams();
        QTRY_VERIFY(shows("devicesError"));
        QVERIFY(!shows("limitLine"));
        QVERIFY(!shows("devicesProgress"));
        QCOMPARE(item("devicesError")->property("color").value<QColor>(), QColor(u"#FF6B6B"_qs));
        QTRY_VERIFY(item("devicesRefresh")->isEnabled());
        screenshot(u"main-12-devices-error.png"_qs);

        // A valid list with no devices still carries a limit, so the limit line appears together
        // with the empty text, and the error from the last attempt has to go.
        m_app->server.setResponse("GET", "/api/v1/devices", Response::json(200, R"({"max_devices":2,"devices":[]})"));
        click(item("devicesRefresh"));
        QTRY_VERIFY(shows("devicesEmpty"));
        QCOMPARE(text("devicesEmpty"), u"Бүртгэлтэй төхөөрөмж байхгүй."_qs);
        QCOMPARE(text("limitLine"), u"Нэг бүртгэлд хамгийн ихдээ 2 төхөөрөмж."_qs);
        QVERIFY(!shows("devicesError"));
        screenshot(u"main-13-devices-empty.png"_qs);
    }

    void pickerWithNothingSelectedMarksNoRow()
    {
        signedIn();
        m_app->root.start();
        QTRY_VERIFY(shows("mainContent"));
        ServerInfo a;
        a.id = 7;
        a.name = u"japan-1"_qs;
        ServerInfo b;
        b.id = 8;
        b.name = u"germany-2"_qs;
        ServerListModel list;
        list.setServers({a, b});
        list.select(0); // chosen before, and no longer listed
        ServerSortModel rows(&list);
        auto pick = m_app->uiHost.pickServer(&rows);
        QTRY_VERIFY(shows("serverPicker"));
        QTRY_COMPARE(item("pickerList")->property("count").toInt(), 2);
        QTest::qWait(100);
        int checks = 0;
        for (QQuickItem *row : delegates("pickerList", u"pickerRow"_qs))
            checks += row->findChild<QQuickItem *>(u"rowCheck"_qs)->isVisible();
        QCOMPARE(checks, 0);
        // The keyboard is in the list; Down starts at the first row.
        QTest::keyClick(window, Qt::Key_Down);
        QCOMPARE(item("pickerList")->property("currentIndex").toInt(), 0);
        QCOMPARE(accessibleName(window->activeFocusItem()), u"japan 1"_qs);
        QVERIFY(showsKeyboardFocus(window->activeFocusItem()));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!object("serverPicker"));
    }

    // A connect refused for want of a subscription: the prompt, whose "Хаах" is the same quiet
    // text button as the other dialogs' second answer; closing it opens nothing.
    void subscriptionPromptOnConnect()
    {
        // Start-up gets good replies, so the refusal below is first met by the tap.
        signedIn();
        m_app->root.start();
        QTRY_VERIFY(shows("mainContent"));
        QTRY_VERIFY(!controller()->busy());
        // The subscription ends while the window is open.
        const Response refused = Response::json(
                402, "{\"error\":\"active subscription required\",\"subscribe_url\":\"https:\\/\\/tirvo.example\\/payment?plan=1\"}");
        m_app->server.setResponse("GET", "/api/v1/vpn/config", refused);
        for (int id = 1; id <= 5; ++id)
            m_app->server.setResponse("GET", "/api/v1/vpn/config?server_id=" + QByteArray::number(id), refused);

        click(item("powerTapArea"));
        QTRY_VERIFY(shows("subscriptionDialog"));
        QTRY_VERIFY(shows("closeButton"));
        QCOMPARE(componentOf("closeButton"), u"TextButton"_qs);
        QVERIFY(item("closeButton")->property("flat").toBool());
        QVERIFY(!showsKeyboardFocus(item("closeButton"))); // opened with the mouse: no ring
        QTest::qWait(300); // the opening animation, before the picture
        screenshot(u"main-17-subscription-prompt.png"_qs);
        click(item("closeButton"));
        QTRY_VERIFY(!object("subscriptionDialog"));
        // The refusal carried an address to open, so an empty list shows that closing the prompt
        // does not follow it.
        QVERIFY(m_app->openedUrls.isEmpty());
        QTRY_VERIFY(shows("messageLine"));
        QVERIFY(shows("notice"));
    }

    void deviceLimitPrompt()
    {
        signedIn();
        m_app->server.setResponse("GET", "/api/v1/devices", Response::json(200, kDevices));
        // Set before the start, so start-up meets the refusal too. It must pass without a message,
        // and the prompt waits until the user tries to connect.
        const Response limit = Response::json(403, R"({"error":"device limit reached"})");
        m_app->server.setResponse("GET", "/api/v1/vpn/config", limit);
        for (int id = 1; id <= 5; ++id)
            m_app->server.setResponse("GET", "/api/v1/vpn/config?server_id=" + QByteArray::number(id), limit);
        m_app->root.start();
        QTRY_VERIFY(shows("mainContent")); // the full screen, without a configuration
        QTRY_VERIFY(!controller()->busy());
        QVERIFY(!shows("messageLine"));

        click(item("powerTapArea"));
        QTRY_VERIFY(shows("deviceLimitDialog"));
        QVERIFY(!controller()->busy()); // the button is free before the prompt
        QTRY_VERIFY(shows("limitDevices"));
        // Two devices, whatever the backend's limit (3 here).
        QCOMPARE(text("limitBody"),
                 u"Нэг бүртгэлд 2 төхөөрөмж холбох боломжтой. Шинэ төхөөрөмж нэмэхийн тулд нэгийг устгана уу."_qs);
        QCOMPARE(componentOf("limitBack"), u"TextButton"_qs);
        screenshot(u"main-10-device-limit.png"_qs);
        // Unlike the removal dialog, this prompt does not close on a click outside; the user has
        // to choose one of its buttons.
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5)); // outside: stays
        QTest::qWait(150);
        QVERIFY(shows("deviceLimitDialog"));

        // The first refused connect is already counted here. Opening the devices sheet must add
        // nothing, and closing it must add exactly one.
        const int configsBefore = configRequests();
        click(item("limitDevices"));
        QTRY_VERIFY(shows("devicesSheet"));
        QCOMPARE(configRequests(), configsBefore); // no retry while the sheet is open
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!object("devicesSheet"));
        QTRY_COMPARE(configRequests(), configsBefore + 1); // one more try, refused again
        QTest::qWait(100);
        QVERIFY(!shows("messageLine"));
        QVERIFY(!controller()->busy());
        QVERIFY(m_app->tunnel->starts.isEmpty());
    }

    // Round the main screen with Tab, and back with Shift+Tab; the power button says what a
    // press does, and where the tunnel is.
    void tabOrder()
    {
        signedIn();
        m_app->root.start();
        QTRY_VERIFY(shows("mainContent"));
        QTRY_VERIFY(!controller()->busy());
        QTRY_VERIFY(m_app->tunnel);
        const TabStop menu{u"menuButton"_qs, QAccessible::Button, u"Цэс"_qs};
        // The card's accessible name includes the current server, so it is read from the screen
        // after it has settled.
        const TabStop card{u"serverCard"_qs, QAccessible::Button, u"Сервер сонгох: "_qs + text("serverName")};
        const TabStop power{u"powerArea"_qs, QAccessible::Button, u"Холбогдох"_qs};
        // Three stops and then the first again, which shows that Tab wraps round and that nothing
        // else on the screen takes the keyboard.
        walk(Qt::Key_Tab, {menu, card, power, menu});
        // A failed check inside walk() leaves walk() alone, so this test has to ask for itself and
        // stop before later steps fail for the same reason.
        if (QTest::currentTestFailed())
            return;
        // Starts from the menu button, where the last walk ended, so the first step back wraps to
        // the power button. The walk is split here to take the picture while that button has the
        // ring.
        walk(Qt::Key_Backtab, {power});
        if (QTest::currentTestFailed())
            return;
        screenshot(u"main-15-power-focus.png"_qs);
        walk(Qt::Key_Backtab, {card, menu});
        if (QTest::currentTestFailed())
            return;

        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(item("powerArea"));
        QCOMPARE(a->text(QAccessible::Description), u"Холбогдоогүй"_qs);
        // The name changes with what a press would do and the description with the stage. Both are
        // read straight after the report, so neither may lag behind.
        m_app->tunnel->report(TunnelStage::Connected);
        QCOMPARE(a->text(QAccessible::Name), u"Салгах"_qs);
        QCOMPARE(a->text(QAccessible::Description), u"Холболтын хугацаа"_qs);
    }

    void keysActivate_data()
    {
        QTest::addColumn<QByteArray>("control");
        QTest::addColumn<int>("key");
        QTest::addColumn<QByteArray>("opens"); // none: the tunnel starts
        QTest::newRow("Space on the power button") << QByteArray("powerArea") << int(Qt::Key_Space) << QByteArray();
        QTest::newRow("Return on the power button") << QByteArray("powerArea") << int(Qt::Key_Return) << QByteArray();
        // Qt sends the keypad's Enter as a key of its own, distinct from Return, so handling one
        // does not cover the other.
        QTest::newRow("Enter on the power button") << QByteArray("powerArea") << int(Qt::Key_Enter) << QByteArray();
        QTest::newRow("Space on the server card") << QByteArray("serverCard") << int(Qt::Key_Space) << QByteArray("serverPicker");
        QTest::newRow("Return on the server card") << QByteArray("serverCard") << int(Qt::Key_Return) << QByteArray("serverPicker");
        QTest::newRow("Space on the menu button") << QByteArray("menuButton") << int(Qt::Key_Space) << QByteArray("menuSheet");
        QTest::newRow("Return on the menu button") << QByteArray("menuButton") << int(Qt::Key_Return) << QByteArray("menuSheet");
        QTest::newRow("Enter on the menu button") << QByteArray("menuButton") << int(Qt::Key_Enter) << QByteArray("menuSheet");
    }

    // Space, Return and Enter on whatever has the keyboard do what a click on it does.
    void keysActivate()
    {
        QFETCH(QByteArray, control);
        QFETCH(int, key);
        QFETCH(QByteArray, opens);
        signedIn();
        m_app->root.start();
        QTRY_VERIFY(shows("mainContent"));
        QTRY_VERIFY(!controller()->busy());

        // The focus reason matters: it makes the control behave as if reached with Tab, the way a
        // keyboard user arrives there.
        item(control.constData())->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key(key));
        if (opens.isEmpty()) {
            QTRY_COMPARE(m_app->tunnel->starts.size(), 1);
            return;
        }
        QTRY_VERIFY(shows(opens.constData()));
        // Leaves time for a stray start, so the check below shows that the key opened the sheet
        // and did nothing else.
        QTest::qWait(50);
        QCOMPARE(m_app->tunnel->starts.size(), 0);
    }

    // A keyboard-only person's ways into each sheet and dialog: every key lands the keyboard
    // on the control named, with its ring; Escape closes the sheet (all but the device-limit
    // prompt) and gives the keyboard back to the control that opened it, from where Tab goes on.
    void sheetsFromTheKeyboard_data()
    {
        QTest::addColumn<bool>("deviceLimit");
        QTest::addColumn<QList<Press>>("presses");
        QTest::addColumn<QByteArray>("sheet");
        QTest::addColumn<bool>("escapeCloses");
        QTest::addColumn<QByteArray>("afterEscape"); // the control with the keyboard then

        QTest::newRow("menu") << false
                              << QList<Press>{{Qt::Key_Tab, "menuButton"}, {Qt::Key_Return, "menuDevices"},
                                              {Qt::Key_Tab, "menuReload"}, {Qt::Key_Down, "menuSettings"},
                                              {Qt::Key_Down, "menuLogout"}, {Qt::Key_Tab, "menuDevices"},
                                              {Qt::Key_Up, "menuLogout"}}
                              << QByteArray("menuSheet") << true << QByteArray("menuButton");
        QTest::newRow("server picker") << false
                                       << QList<Press>{{Qt::Key_Tab, "menuButton"}, {Qt::Key_Tab, "serverCard"},
                                                       {Qt::Key_Space, "pickerRow"}, {Qt::Key_Tab, "pickerOrder0"},
                                                       {Qt::Key_Tab, "pickerRow"}}
                                       << QByteArray("serverPicker") << true << QByteArray("serverCard");
        QTest::newRow("devices sheet") << false
                                       << QList<Press>{{Qt::Key_Tab, "menuButton"}, {Qt::Key_Return, "menuDevices"},
                                                       {Qt::Key_Return, "devicesRefresh"}, {Qt::Key_Tab, "deviceChip"},
                                                       {Qt::Key_Tab, "devicesRefresh"}}
                                       << QByteArray("devicesSheet") << true << QByteArray("menuButton");
        QTest::newRow("removal confirmation") << false
                                              << QList<Press>{{Qt::Key_Tab, "menuButton"}, {Qt::Key_Return, "menuDevices"},
                                                              {Qt::Key_Return, "devicesRefresh"}, {Qt::Key_Tab, "deviceChip"},
                                                              {Qt::Key_Return, "confirmCancel"}, {Qt::Key_Tab, "confirmRemove"},
                                                              {Qt::Key_Tab, "confirmCancel"}}
                                              << QByteArray("confirmRemovalDialog") << true << QByteArray("deviceChip");
        QTest::newRow("device-limit prompt") << true
                                             << QList<Press>{{Qt::Key_Backtab, "powerArea"}, {Qt::Key_Space, "limitDevices"},
                                                             {Qt::Key_Tab, "limitBack"}, {Qt::Key_Tab, "limitDevices"}}
                                             << QByteArray("deviceLimitDialog") << false << QByteArray("limitDevices");
    }

    void sheetsFromTheKeyboard()
    {
        QFETCH(bool, deviceLimit);
        QFETCH(QList<Press>, presses);
        QFETCH(QByteArray, sheet);
        QFETCH(bool, escapeCloses);
        QFETCH(QByteArray, afterEscape);
        signedIn();
        m_app->server.setResponse("GET", "/api/v1/devices", Response::json(200, kDevices));
        if (deviceLimit) {
            const Response limit = Response::json(403, R"({"error":"device limit reached"})");
            m_app->server.setResponse("GET", "/api/v1/vpn/config", limit);
            for (int id = 1; id <= 5; ++id)
                m_app->server.setResponse("GET", "/api/v1/vpn/config?server_id=" + QByteArray::number(id), limit);
        }
        m_app->root.start();
        QTRY_VERIFY(shows("mainContent"));
        QTRY_VERIFY(!controller()->busy());

        for (const Press &press : presses) {
            QTest::keyClick(window, press.key);
            // The focus is waited for after each key, since a key sent while a sheet is still
            // opening would go to the wrong control.
            QTRY_COMPARE(focused(), QString::fromLatin1(press.lands));
            QTRY_VERIFY2(showsKeyboardFocus(window->activeFocusItem()), press.lands.constData()); // a sheet: once open
            QVERIFY2(!accessibleName(window->activeFocusItem()).isEmpty(), press.lands.constData());
        }
        QVERIFY(shows(sheet.constData()));
        // The row's name becomes part of the file name, so "server picker" is saved as
        // main-16-keyboard-server-picker.png and the rows do not overwrite each other.
        screenshot(u"main-16-keyboard-"_qs + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-') + u".png"_qs);

        QTest::keyClick(window, Qt::Key_Escape);
        if (!escapeCloses) {
            QTest::qWait(150);
            QVERIFY(shows(sheet.constData()));
            QCOMPARE(focused(), QString::fromLatin1(afterEscape));
            // Its other button closes it, from the keyboard too.
            QTest::keyClick(window, Qt::Key_Tab);
            QTest::keyClick(window, Qt::Key_Return);
            QTRY_VERIFY(!object(sheet.constData()));
            QTRY_VERIFY(window->activeFocusItem() && showsKeyboardFocus(window->activeFocusItem()));
            return;
        }
        QTRY_VERIFY(!object(sheet.constData()));
        QTRY_COMPARE(focused(), QString::fromLatin1(afterEscape));
        QVERIFY(showsKeyboardFocus(window->activeFocusItem()));
        // Remembered so that the next Tab can be shown to move on from the opener and not get
        // stuck there.
        QQuickItem *back = window->activeFocusItem();
        QTest::keyClick(window, Qt::Key_Tab);
        QVERIFY(window->activeFocusItem() != back);
        QVERIFY(showsKeyboardFocus(window->activeFocusItem()));
    }

    // The order's chips are the picker's other Tab stop: Tab from the rows lands on the chosen
    // order's chip with its ring, Left and Right move between the chips (no further than the
    // ends), Enter chooses the order, and Tab and Shift+Tab go back to the rows and to the
    // chip last on.
    void pickerOrderFromTheKeyboard()
    {
        VpnScreenController *c = openWithServerChosen();
        QVERIFY(c);
        item("serverCard")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(shows("serverPicker"));
        QTRY_COMPARE(focused(), u"pickerRow"_qs);
        const int row = item("pickerList")->property("currentIndex").toInt();
        QCOMPARE(m_app->services->settings()->serverOrder(), 0);

        const auto chip = [](int order, const QString &name) {
            return TabStop{u"pickerOrder"_qs + QString::number(order), QAccessible::CheckBox, name};
        };
        const TabStop byName = chip(0, u"Нэрээр эрэмбэлэх"_qs), byLatency = chip(1, u"Сааталаар эрэмбэлэх"_qs),
                      byLoad = chip(2, u"Ачааллаар эрэмбэлэх"_qs);
        walk(Qt::Key_Tab, {byName});
        if (QTest::currentTestFailed())
            return;
        QTest::keyClick(window, Qt::Key_Left);
        QCOMPARE(focused(), byName.objectName);
        walk(Qt::Key_Right, {byLatency, byLoad});
        if (QTest::currentTestFailed())
            return;
        QTest::keyClick(window, Qt::Key_Right);
        QCOMPARE(focused(), byLoad.objectName);
        walk(Qt::Key_Left, {byLatency});
        if (QTest::currentTestFailed())
            return;
        screenshot(u"main-25-picker-order-focus.png"_qs);
        // Moving chose nothing; Enter does.
        QCOMPARE(m_app->services->settings()->serverOrder(), 0);
        QTest::keyClick(window, Qt::Key_Enter);
        QTRY_COMPARE(m_app->services->settings()->serverOrder(), 1);
        QVERIFY(window->activeFocusItem()->property("checked").toBool());
        QVERIFY(showsKeyboardFocus(window->activeFocusItem()));

        // Back to the rows, on the row the keyboard left; and back to the chip it left.
        QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(focused(), u"pickerRow"_qs);
        QVERIFY(showsKeyboardFocus(window->activeFocusItem()));
        QCOMPARE(item("pickerList")->property("currentIndex").toInt(), row);
        QTest::keyClick(window, Qt::Key_Backtab);
        QCOMPARE(focused(), byLatency.objectName);
        QTest::keyClick(window, Qt::Key_Space);
        QCOMPARE(m_app->services->settings()->serverOrder(), 1); // chosen already: stays
        QVERIFY(window->activeFocusItem()->property("checked").toBool());
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!object("serverPicker"));
    }

    // The picker from the keyboard starts on the chosen server; the arrows move, Enter picks.
    void pickerFromTheKeyboard()
    {
        VpnScreenController *c = openWithServerChosen();
        QVERIFY(c);
        const int selected = int(*c->servers()->selectedId()) - 1; // the rows in the order of the ids
        item("serverCard")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(shows("serverPicker"));
        QTRY_COMPARE(item("pickerList")->property("currentIndex").toInt(), selected); // once open
        QQuickItem *row = window->activeFocusItem();
        QCOMPARE(row->objectName(), u"pickerRow"_qs);
        QVERIFY(showsKeyboardFocus(row));
        // The chosen row says so in its accessible name, since a screen reader cannot see the
        // check mark.
        QVERIFY(accessibleName(row).endsWith(u", сонгосон"_qs));

        // The last of the five rows has nothing below it, so from index 4 the test goes up to 3;
        // from any other row it goes down, for example from 0 to 1.
        const int next = selected == 4 ? 3 : selected + 1;
        QTest::keyClick(window, selected == 4 ? Qt::Key_Up : Qt::Key_Down);
        QCOMPARE(item("pickerList")->property("currentIndex").toInt(), next);
        QVERIFY(window->activeFocusItem() != row);
        QVERIFY(showsKeyboardFocus(window->activeFocusItem()));
        QTest::keyClick(window, Qt::Key_Enter);
        QTRY_VERIFY(!object("serverPicker"));
        // Back from row to id: index 1 is server 2. The keyboard then has to return to the card
        // that opened the picker.
        QTRY_COMPARE(c->servers()->selectedId(), std::optional<qint64>(next + 1));
        QTRY_COMPARE(focused(), u"serverCard"_qs);
        QVERIFY(showsKeyboardFocus(item("serverCard")));
    }
};

// Supplies main(). The include after it is needed because a class with Q_OBJECT is defined in a
// source file, so its generated code has to be compiled here.
QTEST_MAIN(TestMainView)
#include "tst_main_view.moc"
