// The devices sheet's controller and the device-limit recovery, without a window: the TLS
// test server as backend and a scripted window host.
#include "app/controllers/app_device_flows.h"
#include "app/controllers/devices_sheet_controller.h"
#include "core/services/api_client.h"
#include "core/services/auth_service.h"
#include "fixtures/fake_clock.h"
#include "fixtures/in_memory_secure_store.h"
#include "fixtures/scripted_ui_host.h"
#include "fixtures/task_helpers.h"
#include "fixtures/test_printers.h"
#include "fixtures/tls_test_server.h"

#include <QAbstractItemModelTester>
#include <QtTest>

using namespace tirvo;
using test::TlsTestServer;
using Response = TlsTestServer::Response;

namespace {

// Runs the devices sheet controller and the device-limit recovery against a local TLS server that
// gives canned answers, while a scripted host plays the user. Before each test a fresh server,
// client, auth service and host are built and a stored session is restored, so requests carry its
// token. A test sets the server's answer first, then starts a coroutine, and either awaits it or
// holds it halfway to look at the state in between. Results are read from the controller and its
// row model, from the requests the server recorded, from the host's events and from two counters
// raised by callbacks.
const QByteArray kTwoDevices = R"({"max_devices":3,"devices":[)"
                               R"({"id":1,"device_key":"dev:1@home","name":"Батын зөөврийн компьютер","last_seen_at":"2025-03-07T01:05:00Z","is_current":true},)"
                               R"({"id":2,"device_key":"phone-2","name":"iPhone","last_seen_at":"","is_current":false}]})";

// Holds a request in flight: the answer's stream stays open until closeStreams(), and any body
// comes through writeToStreams(). The answer must be set before the call that is to hang.
Response pending()
{
    return Response{200, {{"Content-Type", "application/json"}}, {}, Response::Mode::Stream};
}

} // namespace

class TestDevicesFlows : public QObject
{
    Q_OBJECT

    std::unique_ptr<TlsTestServer> m_server;
    std::unique_ptr<test::FakeClock> m_clock;
    std::unique_ptr<test::InMemorySecureStore> m_store;
    std::unique_ptr<ApiClient> m_api;
    // Is given raw pointers to the client, the store and the clock, which are declared above it
    // and so are destroyed after it.
    std::unique_ptr<AuthService> m_auth;
    std::unique_ptr<test::ScriptedUiHost> m_ui;
    // How often the controller ran the callback that sheet() hands it, which is how the owner
    // learns of a removal.
    int m_changes = 0;
    // How often the recovery ran the refresh it was given.
    int m_refreshes = 0;

    std::unique_ptr<DevicesSheetController> sheet()
    {
        // The callback never suspends, so the count is up as soon as it has been called.
        return std::make_unique<DevicesSheetController>(m_api.get(), m_auth.get(), m_ui.get(), [this]() -> QCoro::Task<> {
            ++m_changes;
            co_return;
        });
    }

    // What row `row` of the sheet's list shows in `role`.
    static QVariant cell(const DevicesSheetController &s, int row, DeviceListModel::Role role)
    {
        return s.devices()->data(s.devices()->index(row), role);
    }

    // Gives method and target of the recorded requests in order, such as "GET /api/v1/devices", so
    // one comparison checks which calls were made and in what sequence.
    QList<QByteArray> targets() const
    {
        QList<QByteArray> out;
        for (const auto &r : m_server->requests())
            out.append(r.method + ' ' + r.target);
        return out;
    }

private slots:
    // Qt Test calls this before every test function and again for each data row, so no server
    // answer, event or count carries over.
    void init()
    {
        m_server = std::make_unique<TlsTestServer>();
        m_clock = std::make_unique<test::FakeClock>();
        m_store = std::make_unique<test::InMemorySecureStore>();
        // The server's own certificate is handed to the client so that the TLS handshake with it
        // can succeed.
        m_api = std::make_unique<ApiClient>(m_server->origin(), QList<QSslCertificate>{TlsTestServer::certificate()});
        m_auth = std::make_unique<AuthService>(m_api.get(), m_store.get(), m_clock.get());
        m_ui = std::make_unique<test::ScriptedUiHost>();
        // Must be in the store before restoreSession() reads it; the token comes back as "Bearer
        // tok-1" in listsTheDevices().
        m_store->values.insert(u"auth_session"_qs,
                               uR"({"token":"tok-1","email":"bat@example.mn","expires_at":"2030-01-01T00:00:00.000Z"})"_qs);
        // A failure here makes Qt Test skip the test function, which would have no session to work
        // with.
        QVERIFY(test::await(m_auth->restoreSession()));
        // The default answer; a test replaces it by setting the same method and path again.
        m_server->setResponse("GET", "/api/v1/devices", Response::json(200, kTwoDevices));
        m_changes = 0;
        m_refreshes = 0;
    }

    void cleanup()
    {
        // Runs the event loop while all the objects still exist, so that work queued by the test
        // is delivered before they go.
        QTest::qWait(20);
        // Users go before what they use: the auth service before the client, the client before the
        // server. The store and the clock stay until the next init() replaces them, when no auth
        // service points to them any more.
        m_ui.reset();
        m_auth.reset();
        m_api.reset();
        m_server.reset();
    }

    void listsTheDevices()
    {
        auto s = sheet();
        // The task runs up to its first wait as soon as it is called, so loading() is already true
        // before anything is awaited.
        auto loading = s->load();
        QVERIFY(s->loading());
        QVERIFY(s->showProgress()); // only the ring while the first list comes
        test::await(std::move(loading));
        QVERIFY(!s->loading());
        QCOMPARE(s->limitLine(), u"Нэг бүртгэлд хамгийн ихдээ 3 төхөөрөмж."_qs);
        using R = DeviceListModel;
        QCOMPARE(s->devices()->rowCount(), 2);
        QCOMPARE(cell(*s, 0, R::NameRole).toString(), u"Батын зөөврийн компьютер"_qs);
        // The stored 01:05 UTC is shown as 09:05, eight hours on, after the words that mark the
        // current device.
        QCOMPARE(cell(*s, 0, R::DetailRole).toString(), u"Энэ төхөөрөмж · 2025-03-07 09:05"_qs);
        QCOMPARE(cell(*s, 0, R::CurrentRole).toBool(), true);
        QCOMPARE(cell(*s, 0, R::ChipLabelRole).toString(), u"Идэвхтэй"_qs);
        QCOMPARE(cell(*s, 0, R::RemovableRole).toBool(), false);
        QCOMPARE(cell(*s, 1, R::ChipLabelRole).toString(), u"Устгах"_qs);
        QCOMPARE(cell(*s, 1, R::RemovableRole).toBool(), true);
        // An empty last_seen_at becomes a dash instead of a blank line.
        QCOMPARE(cell(*s, 1, R::DetailRole).toString(), u"—"_qs);
        QCOMPARE(m_server->requests().first().header("Authorization"), QByteArray("Bearer tok-1"));

        m_server->setResponse("GET", "/api/v1/devices", Response::json(200, R"({"max_devices":2,"devices":[]})"));
        test::await(s->load());
        // An empty list still counts as a list, and the limit line follows the new max_devices,
        // from 3 to 2.
        QVERIFY(s->hasList());
        QVERIFY(s->devices()->devices().isEmpty());
        QCOMPARE(s->limitLine(), u"Нэг бүртгэлд хамгийн ихдээ 2 төхөөрөмж."_qs);
    }

    void failuresShowTheirMessage()
    {
        // The first list fails: the error alone, no limit line.
        m_server->setResponse("GET", "/api/v1/devices", Response::json(500, R"({"error":"internal"})"));
        auto s = sheet();
        test::await(s->load());
        QVERIFY(!s->hasList());
        // The user sees a general server message, not the "internal" of the body.
        QCOMPARE(s->error(), u"Серверийн алдаа гарлаа. Дараа дахин оролдоно уу."_qs);

        // A later failure keeps the list that was shown.
        m_server->setResponse("GET", "/api/v1/devices", Response::json(200, kTwoDevices));
        test::await(s->load());
        // A load that succeeds clears the error of the one before.
        QCOMPARE(s->error(), QString());
        m_server->setResponse("GET", "/api/v1/devices", Response::json(500, R"({"error":"internal"})"));
        test::await(s->load());
        QCOMPARE(s->devices()->rowCount(), 2);
        QVERIFY(!s->error().isEmpty());

        // Signed out: nothing is asked.
        test::await(m_auth->logout());
        // Drops whatever signing out may have sent, so only the load below could add a request.
        m_server->clearRequests();
        test::await(s->load());
        QVERIFY(m_server->requests().isEmpty());
    }

    void formatDateTime_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // The tests run eight hours east of UTC.
        QTest::newRow("empty") << QString() << u"—"_qs;
        QTest::newRow("UTC") << u"2025-03-07T01:05:00Z"_qs << u"2025-03-07 09:05"_qs;
        // 20:00:59 plus eight hours is 04:00:59 on the next day, which here also turns the year;
        // seconds and their fraction are cut, not rounded.
        QTest::newRow("UTC across midnight") << u"2025-12-31T20:00:59.123456Z"_qs << u"2026-01-01 04:00"_qs;
        // 09:05 at +09:00 is 00:05 UTC, hence 08:05 at eight hours east.
        QTest::newRow("an offset") << u"2025-03-07T09:05:00+09:00"_qs << u"2025-03-07 08:05"_qs;
        QTest::newRow("no zone is local") << u"2025-03-07T09:05:30"_qs << u"2025-03-07 09:05"_qs;
        QTest::newRow("blank separator") << u"2025-03-07 09:05:30Z"_qs << u"2025-03-07 17:05"_qs;
        QTest::newRow("no seconds") << u"2025-03-07T09:05"_qs << u"2025-03-07 09:05"_qs;
        QTest::newRow("a date alone") << u"2025-03-07"_qs << u"2025-03-07 00:00"_qs;
        // Text that cannot be read as a date is shown unchanged, as is the out-of-range one below.
        QTest::newRow("not a date") << u"yesterday"_qs << u"yesterday"_qs;
        QTest::newRow("out of range") << u"2025-13-40T99:00:00Z"_qs << u"2025-13-40T99:00:00Z"_qs;
    }

    void formatDateTime()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(DeviceListModel::formatDateTime(text), shown);
    }

    void removal()
    {
        auto s = sheet();
        test::await(s->load());

        // "Болих" (or a click outside): nothing is sent.
        m_ui->confirmAnswer = false;
        m_server->clearRequests();
        test::await(s->removeDevice(s->response()->devices[1]));
        QCOMPARE(m_ui->events, QStringList{u"confirm: iPhone"_qs});
        QVERIFY(m_server->requests().isEmpty());

        // "Устгах": removed, the owner told, the list fetched again.
        m_ui->confirmAnswer = true;
        m_server->setResponse("DELETE", "/api/v1/devices/phone-2", Response{204, {}, {}});
        test::await(s->removeDevice(s->response()->devices[1]));
        // The GET answer is still kTwoDevices, so phone-2 is back in the list after the reload and
        // the next part can try to remove it again.
        QCOMPARE(targets(), (QList<QByteArray>{"DELETE /api/v1/devices/phone-2", "GET /api/v1/devices"}));
        QTRY_COMPARE(m_changes, 1);
        QVERIFY(!s->loading());

        // Refused: the message under the list, which still shows the device.
        m_server->setResponse("DELETE", "/api/v1/devices/phone-2", Response::json(404, R"({"error":"device not found"})"));
        m_server->clearRequests();
        test::await(s->removeDevice(s->response()->devices[1]));
        QCOMPARE(s->error(), u"Төхөөрөмж олдсонгүй"_qs);
        QCOMPARE(s->devices()->rowCount(), 2);
        // A refused removal neither fetches the list again nor tells the owner, so the count below
        // stays at 1.
        QCOMPARE(targets(), QList<QByteArray>{"DELETE /api/v1/devices/phone-2"});
        QCOMPARE(m_changes, 1);

        // The current device cannot be removed from here.
        m_server->clearRequests();
        // The earlier prompts are still recorded; without this the check for no prompt would fail
        // on them.
        m_ui->events.clear();
        s->remove(0);
        // remove() gives nothing to await, so a prompt or request started by mistake gets time to
        // show up.
        QTest::qWait(50);
        QVERIFY(m_ui->events.isEmpty());
        QVERIFY(m_server->requests().isEmpty());
    }

    // While a request runs, no chip removes, and the rows change in place (a keyboard stays on
    // its chip); only a list that differs takes their place.
    void rowsFollowTheSheet()
    {
        using R = DeviceListModel;
        auto s = sheet();
        R *rows = s->devices();
        // Checks the model's consistency as its signals arrive and reports a breach as a test
        // failure.
        QAbstractItemModelTester tester(rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy resets(rows, &QAbstractItemModel::modelReset);
        QSignalSpy changes(rows, &QAbstractItemModel::dataChanged);
        QSignalSpy counts(rows, &R::countChanged);
        test::await(s->load());
        QCOMPARE(resets.size(), 1);
        QCOMPARE(counts.size(), 1);

        m_server->setResponse("GET", "/api/v1/devices", pending());
        resets.clear();
        changes.clear();
        auto refreshing = s->load();
        QVERIFY(s->loading());
        QCOMPARE(cell(*s, 1, R::RemovableRole).toBool(), false);
        // One signal spans rows 0 to 1 and names only the removable role, so a view has no reason
        // to redraw the names or details.
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes.at(0).at(0).toModelIndex().row(), 0);
        QCOMPARE(changes.at(0).at(1).toModelIndex().row(), 1);
        QCOMPARE(changes.at(0).at(2).value<QList<int>>(), QList<int>{R::RemovableRole});
        s->remove(1); // the chip does nothing meanwhile
        QTest::qWait(20);
        QVERIFY(m_ui->events.isEmpty());

        // The same list again: the rows stay.
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        // The wait above makes sure that the request has arrived and there is a stream to write
        // to.
        m_server->writeToStreams(kTwoDevices);
        m_server->closeStreams();
        test::await(std::move(refreshing));
        QCOMPARE(resets.size(), 0);
        QCOMPARE(cell(*s, 1, R::RemovableRole).toBool(), true);
        // The second change is the end of loading, which makes the chip removable again without a
        // reset.
        QCOMPARE(changes.size(), 2);

        // One device less: new rows.
        m_server->setResponse("GET", "/api/v1/devices",
                              Response::json(200, R"({"max_devices":3,"devices":[{"id":2,"device_key":"phone-2","name":"iPhone"}]})"));
        test::await(s->load());
        QCOMPARE(resets.size(), 1);
        QCOMPARE(rows->count(), 1);
        // This spy was never cleared: one signal from the first load, one from going from 2 rows
        // to 1, none from the refresh that brought the same list.
        QCOMPARE(counts.size(), 2);
        QCOMPARE(cell(*s, 0, R::NameRole).toString(), u"iPhone"_qs);
    }

    // A removal that succeeds after the sheet closed still tells the owner, and reloads nothing.
    void removalFinishingAfterTheSheetClosed()
    {
        auto s = sheet();
        test::await(s->load());
        m_server->setResponse("DELETE", "/api/v1/devices/phone-2", pending());
        auto removing = s->removeDevice(s->response()->devices[1]);
        // The DELETE has to be at the server before the sheet closes, or the test would not cover
        // a removal already under way.
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        QVERIFY(s->loading());
        s->close();
        m_server->clearRequests();
        m_server->setResponse("DELETE", "/api/v1/devices/phone-2", Response{204, {}, {}});
        m_server->closeStreams();
        test::await(std::move(removing));
        QCOMPARE(m_changes, 1);
        // A DELETE may still be recorded after the clearing; only a GET would mean the closed
        // sheet reloaded its list.
        for (const auto &r : m_server->requests())
            QVERIFY(r.method != "GET");
        QVERIFY(s->loading()); // nothing of a closed sheet changes
    }

    void limitRecovery_data()
    {
        QTest::addColumn<bool>("toDevices");
        QTest::addColumn<int>("refreshStatus"); // 0: the refresh succeeds
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("refreshes");
        // Going back ends the recovery with false, and the refresh is not tried.
        QTest::newRow("back") << false << 0 << false << 0;
        QTest::newRow("devices, then a fresh configuration") << true << 0 << true << 1;
        // A 403 from the refresh means the limit still holds: the recovery returns false and does
        // not raise it, unlike the 500 in the next test.
        QTest::newRow("devices, still at the limit") << true << 403 << false << 1;
    }

    void limitRecovery()
    {
        QFETCH(bool, toDevices);
        QFETCH(int, refreshStatus);
        QFETCH(bool, result);
        QFETCH(int, refreshes);
        AppDeviceFlows flows(m_api.get(), m_auth.get(), m_ui.get());
        QObject screen;
        m_ui->limitAnswer = toDevices;
        auto refresh = [this, refreshStatus]() -> QCoro::Task<> {
            ++m_refreshes;
            if (refreshStatus)
                throw ApiException(u"Төхөөрөмжийн хязгаарт хүрсэн байна"_qs, refreshStatus);
            co_return;
        };
        // Started but not yet awaited, so the test can act as the user while the recovery waits
        // for the sheet to close.
        auto running = flows.runDeviceLimitRecovery(refresh, &screen);
        if (toDevices) {
            QTRY_VERIFY(m_ui->openSheet);
            QTRY_COMPARE(m_server->requests().size(), 1); // the sheet lists the devices
            QCOMPARE(m_refreshes, 0);                    // not before the sheet closes
            m_ui->closeDevicesSheet();
        }
        QCOMPARE(test::await(std::move(running)), result);
        QCOMPARE(m_refreshes, refreshes);
        QCOMPARE(m_ui->events.first(), u"limit prompt"_qs);
        QCOMPARE(m_ui->events.contains(u"devices sheet"_qs), toDevices);
        if (!toDevices)
            QVERIFY(m_server->requests().isEmpty());
    }

    void limitRecoveryRaisesOtherErrorsAndStopsWithItsScreen()
    {
        AppDeviceFlows flows(m_api.get(), m_auth.get(), m_ui.get());
        auto failing = []() -> QCoro::Task<> {
            throw ApiException(u"Серверийн алдаа гарлаа"_qs, 500);
            // Never reached, but it makes the lambda a coroutine, so the exception travels in the
            // task instead of leaving the call at once.
            co_return;
        };
        {
            QObject screen;
            auto running = flows.runDeviceLimitRecovery(failing, &screen);
            QTRY_VERIFY(m_ui->openSheet);
            m_ui->closeDevicesSheet();
            // Awaits the run and hands back what it threw; the refresh's own status must come
            // through unchanged.
            const auto e = test::errorOf<ApiException>(std::move(running));
            QVERIFY(e);
            QCOMPARE(e->statusCode(), std::optional(500));
        }
        // The screen goes while the sheet is open: no retry.
        auto screen = std::make_unique<QObject>();
        auto running = flows.runDeviceLimitRecovery([this]() -> QCoro::Task<> {
            ++m_refreshes;
            co_return;
        }, screen.get());
        QTRY_VERIFY(m_ui->openSheet);
        // Has to come before the sheet closes, because closing is what leads on to the refresh.
        screen.reset();
        m_ui->closeDevicesSheet();
        QCOMPARE(test::await(std::move(running)), false);
        QCOMPARE(m_refreshes, 0);
    }
};

// A QCoreApplication is enough, since the prompts and the sheet are played by the scripted host.
QTEST_GUILESS_MAIN(TestDevicesFlows)
#include "tst_devices_flows.moc"
