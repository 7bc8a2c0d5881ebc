// How each tunnel stage shows, on the main screen and in the tray: one row per stage, and
// what the loss of the tunnel service, an operation under way and a missing configuration
// make of it.
#include "app/screen_state.h"
#include "app/stage_look.h"
#include "fixtures/test_printers.h"

#include <QMetaEnum>
#include <QtTest>

using namespace tirvo;
using Tray = StageLook::TrayState;

namespace {

const QString kConnectedFor = u"Холболтын хугацаа"_qs;
const QString kConnecting = u"Холбогдож байна…"_qs;
const QString kNotConnected = u"Холбогдоогүй"_qs;
const QString kUnknown = u"Төлөв тодорхойгүй"_qs;

struct Row
{
    TunnelStage stage;
    QString label;
    Tray tray;
    bool connected;
    bool onTheWay;
    bool held;
    // The power button, with a configuration: a tap is taken while idle, while busy; a
    // progress ring while busy; the rings.
    bool tapIdle;
    bool tapBusy;
    bool progressBusy;
    bool rings;
};

const Row kRows[] = {
        // stage                        label          tray              conn   onWay  held   tapIdle tapBusy progB  rings
        {TunnelStage::Preparing,         kNotConnected, Tray::Disconnected, false, false, true,  true,  false, true,  false},
        {TunnelStage::Connecting,        kConnecting,   Tray::Connecting,   false, true,  true,  false, false, true,  true},
        {TunnelStage::Authenticating,    kConnecting,   Tray::Connecting,   false, true,  true,  false, false, true,  true},
        {TunnelStage::Connected,         kConnectedFor, Tray::Connected,    true,  false, true,  true,  true,  false, true},
        {TunnelStage::Reconnect,         kNotConnected, Tray::Disconnected, false, false, true,  true,  false, true,  false},
        {TunnelStage::WaitingConnection, kNotConnected, Tray::Disconnected, false, false, true,  true,  false, true,  false},
        {TunnelStage::Disconnecting,     kNotConnected, Tray::Disconnected, false, false, true,  true,  false, true,  false},
        {TunnelStage::Disconnected,      kNotConnected, Tray::Disconnected, false, false, false, true,  false, true,  false},
        {TunnelStage::NoConnection,      kNotConnected, Tray::Disconnected, false, false, false, true,  false, true,  false},
        {TunnelStage::Denied,            kNotConnected, Tray::Disconnected, false, false, false, true,  false, true,  false},
        {TunnelStage::Exiting,           kNotConnected, Tray::Disconnected, false, false, false, true,  false, true,  false},
};

} // namespace

Q_DECLARE_METATYPE(Row)

class TestStageLook : public QObject
{
    Q_OBJECT

private slots:
    // A stage added to the protocol gets a row here and in the client's table.
    void everyStageHasOneRow()
    {
        const QMetaEnum stages = QMetaEnum::fromType<TunnelStage>();
        QCOMPARE(stages.keyCount(), int(std::size(kRows)));
        for (int i = 0; i < stages.keyCount(); ++i) {
            const auto stage = TunnelStage(stages.value(i));
            QCOMPARE(std::count_if(std::begin(kRows), std::end(kRows), [stage](const Row &r) { return r.stage == stage; }), 1);
            QCOMPARE(StageLook::of(stage).stage, stage);
        }
    }

    void eachStage_data()
    {
        QTest::addColumn<Row>("row");
        for (const Row &row : kRows)
            QTest::newRow(QMetaEnum::fromType<TunnelStage>().valueToKey(int(row.stage))) << row;
    }

    void eachStage()
    {
        QFETCH(Row, row);
        const StageLook look = StageLook::of(row.stage);
        QCOMPARE(look.labelText(), row.label);
        QCOMPARE(look.tray, row.tray);
        QCOMPARE(look.connected, row.connected);
        QCOMPARE(look.onTheWay, row.onTheWay);
        QCOMPARE(look.active(), row.rings);
        QCOMPARE(look.held, row.held);

        // busy, configuration: loadingOnly, powerEnabled, powerShowsProgress, ringsShown.
        QCOMPARE(ScreenState::of(row.stage, false, true), (ScreenState{false, row.tapIdle, false, row.rings}));
        QCOMPARE(ScreenState::of(row.stage, true, true), (ScreenState{false, row.tapBusy, row.progressBusy, row.rings}));
        QCOMPARE(ScreenState::of(row.stage, false, false), (ScreenState{false, row.tapIdle, false, row.rings}));
        QCOMPARE(ScreenState::of(row.stage, true, false), (ScreenState{true, row.tapBusy, row.progressBusy, row.rings}));

        // The tunnel service cannot be reached: whatever the last stage said, nothing shows as
        // connected or on the way, a tap tries again unless busy, and the tunnel the last
        // stage held is still counted as held.
        const StageLook lost = StageLook::of(row.stage, true);
        QCOMPARE(lost.labelText(), kUnknown);
        QCOMPARE(lost.tray, Tray::ServiceLost);
        QVERIFY(!lost.connected && !lost.onTheWay && !lost.active());
        QCOMPARE(lost.held, row.held);
        QCOMPARE(ScreenState::of(row.stage, false, true, true), (ScreenState{false, true, false, false}));
        QCOMPARE(ScreenState::of(row.stage, true, true, true), (ScreenState{false, false, true, false}));
        QCOMPARE(ScreenState::of(row.stage, true, false, true), (ScreenState{true, false, true, false}));
    }

    // A value the protocol does not name shows as a tunnel that is down.
    void noStage()
    {
        const auto unknown = TunnelStage(QMetaEnum::fromType<TunnelStage>().keyCount());
        const StageLook look = StageLook::of(unknown);
        QCOMPARE(look.labelText(), kNotConnected);
        QCOMPARE(look.tray, Tray::Disconnected);
        QVERIFY(!look.active() && !look.held);
    }
};

QTEST_GUILESS_MAIN(TestStageLook)
#include "tst_stage_look.moc"
