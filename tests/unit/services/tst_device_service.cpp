/*
 * Checks how the service makes, keeps and caches the device identifier and how it turns a computer
 * name into one fit to send. Each test builds its own store and name source, passes their
 * addresses to a DeviceService, and awaits the returned tasks. The identifier goes through the
 * store and so survives into a second service, while the name is only cached in memory. The call
 * counters of the two fixtures show whether an answer came from the cache.
 */
#include "core/services/device_service.h"
#include "fixtures/fixed_device_info.h"
#include "fixtures/in_memory_secure_store.h"
#include "fixtures/task_helpers.h"

#include <QRegularExpression>
#include <QtTest>


using namespace tirvo;
using test::errorOf;

namespace {

// Version 4 layout in lower case without braces: the third group starts with 4, and the fourth
// with 8, 9, a or b.
const QRegularExpression kUuidV4(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

} // namespace

// Registers the optional with the meta-type system, through which addColumn and QFETCH carry the
// computerName column.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestDeviceService : public QObject
{
    Q_OBJECT

private slots:
    void identifierIsMadeOnceAndKept()
    {
        test::InMemorySecureStore store;
        test::FixedDeviceInfo source(u"pc"_qs);
        DeviceService first(&store, &source);
        const QString id = test::await(first.deviceId());
        QVERIFY2(kUuidV4.match(id).hasMatch(), qPrintable(id));
        QCOMPARE(store.values.value(u"device_id"_qs), id);

        // Taken after the first answer. An unchanged count after the next two proves that they did
        // not touch the store.
        const int calls = store.calls;
        QCOMPARE(test::await(first.deviceId()), id); // cached, and the cache outlives every answer
        QCOMPARE(test::await(first.deviceId()), id);
        QCOMPARE(store.calls, calls);
        const QString name = test::await(first.deviceName());
        QCOMPARE(test::await(first.deviceName()), name);
        QCOMPARE(test::await(first.deviceName()), name);

        // A new service has an empty cache, so the same identifier can only have come from the
        // store.
        DeviceService secondRun(&store, &source);
        QCOMPARE(test::await(secondRun.deviceId()), id);
    }

    // An entry that exists but is empty counts as no identifier, and the new one is written over
    // it.
    void emptyStoredIdentifierIsReplaced()
    {
        test::InMemorySecureStore store;
        store.values.insert(u"device_id"_qs, QString());
        test::FixedDeviceInfo source(u"pc"_qs);
        DeviceService service(&store, &source);
        const QString id = test::await(service.deviceId());
        QVERIFY(kUuidV4.match(id).hasMatch());
        QCOMPARE(store.values.value(u"device_id"_qs), id);
    }

    void identifiersDiffer()
    {
        QSet<QString> seen;
        for (int i = 0; i < 1000; ++i)
            seen.insert(DeviceService::newDeviceId());
        QCOMPARE(seen.size(), 1000);
    }

    // Fails the read first and then the write. Had the first failure left an identifier in the
    // cache, the second call would return it instead of raising an error.
    void storeFailureCachesNothing()
    {
        test::InMemorySecureStore store;
        test::FixedDeviceInfo source(u"pc"_qs);
        DeviceService service(&store, &source);
        store.failReads = true;
        QVERIFY(errorOf<SecureStoreError>(service.deviceId()));
        store.failReads = false;
        store.failWrites = true;
        QVERIFY(errorOf<SecureStoreError>(service.deviceId()));
        store.failWrites = false;
        QVERIFY(kUuidV4.match(test::await(service.deviceId())).hasMatch());
    }

    void deviceName_data()
    {
        QTest::addColumn<std::optional<QString>>("computerName"); // none: asking fails
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << std::optional(u"lab-pc.corp.example.mn"_qs) << u"lab-pc.corp.example.mn"_qs;
        // A name with nothing left after filtering becomes Windows PC, whereas an empty name or a
        // failed query, in the last two rows, becomes Mobile device.
        QTest::newRow("Cyrillic only") << std::optional(u"Компьютер"_qs) << u"Windows PC"_qs;
        QTest::newRow("mixed") << std::optional(u"  Батын laptop-1 "_qs) << u"laptop-1"_qs;
        QTest::newRow("typographic apostrophe") << std::optional(u"Lab’s PC"_qs) << u"Lab's PC"_qs;
        QTest::newRow("quotes and dashes") << std::optional(u"‘a’ “b” c–d—e"_qs) << u"'a' \"b\" c-d-e"_qs;
        // The tab, CR, LF and emoji are dropped, not replaced by blanks, so the one blank before
        // "one" is all that separates the words.
        QTest::newRow("emoji and controls") << std::optional(u"PC\t\r\n🚀 one"_qs) << u"PC one"_qs;
        QTest::newRow("blanks only") << std::optional(u"   "_qs) << u"Windows PC"_qs;
        QTest::newRow("empty") << std::optional(QString()) << u"Mobile device"_qs;
        QTest::newRow("asking fails") << std::optional<QString>() << u"Mobile device"_qs;
    }

    void deviceName()
    {
        QFETCH(std::optional<QString>, computerName);
        QFETCH(QString, expected);
        test::InMemorySecureStore store;
        test::FixedDeviceInfo source(computerName);
        DeviceService service(&store, &source);
        QCOMPARE(test::await(service.deviceName()), expected);
        QCOMPARE(test::await(service.deviceName()), expected);
        // The source is asked once for two answers, and this holds for the failing row too: the
        // fallback name is cached like a real one.
        QCOMPARE(source.asked, 1);
        QCOMPARE(store.calls, 0);
    }
};

QTEST_GUILESS_MAIN(TestDeviceService)
#include "tst_device_service.moc"
