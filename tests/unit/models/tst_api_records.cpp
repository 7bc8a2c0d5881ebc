/*
 * Checks how JSON replies of the service become server, device and configuration records, and what
 * error a reply of the wrong shape raises. Most slots come in pairs: the one ending in _data fills
 * a table, and its partner runs once per row, parsing the row's text and comparing the record or
 * the error. Server lists are also read straight from the reply text and held against the reading
 * of the parsed document. Error texts are compared word for word, so rewording a message in the
 * record readers means changing the rows here.
 */
#include "core/models/devices_list_response.h"
#include "core/models/server_info.h"
#include "core/models/server_vpn_config.h"
#include "core/utils/errors.h"

#include <QtTest>

#include <functional>

using namespace tirvo;
using json::Json;

namespace {

// Takes a plain C string so that raw literals and the bytes of toUtf8() both fit. Those bytes are
// a temporary that lives until the caller's full expression ends, which covers the parsing. An
// error for invalid JSON passes through to the caller.
Json parse(const char *text)
{
    return json::parseObject(text);
}

// Runs `f` and returns the text of the MalformedReplyError it raises, or fails the test.
QString malformedText(const std::function<void()> &f)
{
    // Only MalformedReplyError is caught. An exception of an unrelated type leaves the helper, so
    // it is not mistaken for the expected error.
    try {
        f();
    } catch (const MalformedReplyError &e) {
        return e.text();
    }
    // No expected text in the table equals this marker, so the caller's comparison fails and shows
    // that nothing was raised. The helper does not stop the test itself.
    return QStringLiteral("<no error>");
}

} // namespace

class TestApiRecords : public QObject
{
    Q_OBJECT

private slots:
    void serverInfo_data()
    {
        QTest::addColumn<QString>("element");
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<bool>("online");
        QTest::addColumn<qint64>("activePeers");
        QTest::addColumn<QString>("endpoint");

        // The reply carries two counts, 9 and 7, and the expected 7 shows that active_peers is the
        // one kept. The unknown key "extra" must not disturb the reading.
        QTest::newRow("full") << R"({"id":3,"name":"mongolia-1","endpoint":"1.2.3.4:51820","online":true,"peer_count":9,"active_peers":7,"load1":0.5,"extra":[1]})"
                              << qint64(3) << "mongolia-1" << "mongolia 1" << true << qint64(7) << QString("1.2.3.4:51820");
        // A server's id may be written with a fraction: 12.0 gives 12 and 7.9 gives 7. Device ids
        // and max_devices are stricter, as the rows of malformed_data show.
        QTest::newRow("fractions cut toward zero") << R"({"id":12.0,"active_peers":7.9})" << qint64(12)
                                                   << "server" << "server" << false << qint64(7) << QString();
        // Negative values tell cutting from rounding down: -2.7 gives -2 and -0.5 gives 0, where
        // rounding down would give -3 and -1.
        QTest::newRow("negative fraction") << R"({"id":-2.7,"active_peers":-0.5})" << qint64(-2)
                                           << "server" << "server" << false << qint64(0) << QString();
        // A null counts as a missing key for everything here but the id, which has no default. The
        // name then falls back to "server", the state to offline and the count to 0.
        QTest::newRow("nulls take defaults") << R"({"id":1,"name":null,"endpoint":null,"online":null,"peer_count":null,"active_peers":null,"load1":null})"
                                             << qint64(1) << "server" << "server" << false << qint64(0) << QString();
        QTest::newRow("three words") << R"({"id":1,"name":"us-east_coast"})" << qint64(1) << "us-east_coast"
                                     << "us east coast" << false << qint64(0) << QString();
        // Each separator is replaced on its own, so a run of them is not merged: "a-_b" becomes
        // "a", two blanks and "b". The stored name keeps its separators.
        QTest::newRow("two separators give two blanks") << R"({"id":1,"name":"a-_b"})" << qint64(1)
                                                        << "a-_b" << "a  b" << false << qint64(0) << QString();
        QTest::newRow("no separator") << R"({"id":1,"name":"Tokyo"})" << qint64(1) << "Tokyo" << "Tokyo"
                                      << false << qint64(0) << QString();
    }

    void serverInfo()
    {
        QFETCH(QString, element);
        const ServerInfo s = ServerInfo::fromJson(parse(element.toUtf8()));
        QTEST(s.id, "id");
        QTEST(s.name, "name");
        QTEST(s.displayName(), "displayName");
        QTEST(s.online, "online");
        QTEST(s.activePeers, "activePeers");
        // QString compares null and empty as equal, so this does not tell an endpoint that was
        // left out from one given as an empty text.
        QTEST(s.endpoint, "endpoint");
    }

    void serverList()
    {
        // The records come out in the order of the reply and are not sorted by id: 2 stays ahead
        // of 1.
        const auto servers = ServerInfo::listFromJson(parse(R"({"servers":[{"id":2},{"id":1,"name":"b"}]})"));
        QCOMPARE(servers.size(), 2);
        QCOMPARE(servers[0].id, 2);
        QCOMPARE(servers[1].name, QStringLiteral("b"));
        // A null list and a missing one both mean no servers. A value of another type, such as an
        // object, is an error instead, as in the row "servers not an array".
        QVERIFY(ServerInfo::listFromJson(parse(R"({"servers":null})")).isEmpty());
        QVERIFY(ServerInfo::listFromJson(parse(R"({})")).isEmpty());
    }

    // The server list read while its text is parsed gives what the whole document gives:
    // the same records, or the same error.
    void serverListFromText_data()
    {
        QTest::addColumn<QByteArray>("text");
        // The bytes are copied into the row, so the text passed in may be a temporary, as it is in
        // the two nesting rows.
        const auto row = [](const char *name, const char *text) { QTest::newRow(name) << QByteArray(text); };
        // The "servers" inside "x" is a decoy: only the key at the top level counts. Taking the
        // inner list would fail, since 9 is not an object.
        row("two servers", R"({"x":{"servers":[9]},"servers":[{"id":2,"load1":0.5},{"id":1,"name":"b","extra":[[{}]]}],"y":1})");
        row("empty", R"({"servers":[]})");
        row("null", R"({"servers":null})");
        row("missing", R"({"other":[1,2]})");
        row("no array", R"({"servers":"x"})");
        row("a number where a server goes", R"({"servers":[{"id":1},7]})");
        // Two records are wrong here, so the readers agree only if both report the same one.
        row("a bad record", R"({"servers":[{"id":1},{"id":"2"},{"name":3}]})");
        // Parsing the whole document hits the broken syntax before any record is looked at. The
        // streaming reader meets the bad record first, so it must not report that until it knows
        // that the rest of the text is valid JSON.
        row("a bad record, then invalid JSON", R"({"servers":[{"name":3}],)");
        // For a key named twice no winner is written down in this table. The streaming reader has
        // to settle on whatever the parsed document ends up with, also when an earlier value had
        // the wrong type or already gave records.
        row("named twice, array last", R"({"servers":"x","servers":[{"id":3}]})");
        row("named twice, null last", R"({"servers":[{"id":3}],"servers":null})");
        row("named twice, both arrays", R"({"servers":[{"id":3}],"servers":[{"id":4},{"id":5}]})");
        row("no object", R"([{"servers":[]}])");
        // The inner arrays start below three open levels: the reply, the list and the server. With
        // 70 of them the depth is 73, and with the 61 of the next row it is 64.
        row("nested past the limit in a server",
            QByteArray(R"({"servers":[{"id":1,"a":)" + QByteArray(70, '[') + QByteArray(70, ']') + "}]}").constData());
        row("nested just within the limit",
            QByteArray(R"({"servers":[{"id":1,"a":)" + QByteArray(61, '[') + QByteArray(61, ']') + "}]}").constData());
    }

    void serverListFromText()
    {
        QFETCH(QByteArray, text);
        const std::string utf8 = text.toStdString();
        QString wholeError;
        QList<ServerInfo> whole;
        // If the reader raises, the assignment does not happen and the list stays empty. A row
        // that is an error for both readers therefore compares two texts and two empty lists.
        try {
            whole = ServerInfo::listFromJson(json::parseObject(utf8));
        } catch (const MalformedReplyError &e) {
            wholeError = e.text();
        }
        QString streamedError;
        QList<ServerInfo> streamed;
        try {
            streamed = ServerInfo::listFromReplyText(utf8);
        } catch (const MalformedReplyError &e) {
            streamedError = e.text();
        }
        // The errors are compared first, so when only one reader raises, the failure shows its
        // message and not just two lists that differ.
        QCOMPARE(streamedError, wholeError);
        QCOMPARE(streamed, whole);
    }

    // Every wrong type fails the whole reply; the text names the key and the mismatch.
    void malformed_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("error");

        // The index in the path counts from zero, and the good first record shows that it names
        // the record at fault. One bad record fails the whole list; it is not skipped.
        QTest::newRow("server without id") << "servers" << R"({"servers":[{"id":1},{"name":"x"}]})"
                                           << R"(Malformed reply: "servers[1].id" must be a number, it is missing)";
        QTest::newRow("server id string") << "servers" << R"({"servers":[{"id":"1"}]})"
                                          << R"(Malformed reply: "servers[0].id" must be a number, got a string)";
        QTest::newRow("load1 string, although not kept") << "servers" << R"({"servers":[{"id":1,"load1":"0.5"}]})"
                                                         << R"(Malformed reply: "servers[0].load1" must be a number or null, got a string)";
        QTest::newRow("endpoint number") << "servers" << R"({"servers":[{"id":1,"endpoint":5}]})"
                                         << R"(Malformed reply: "servers[0].endpoint" must be a string or null, got a number)";
        QTest::newRow("online as text") << "servers" << R"({"servers":[{"id":1,"online":"yes"}]})"
                                        << R"(Malformed reply: "servers[0].online" must be a boolean or null, got a string)";
        // 1e300 is valid JSON but far above the largest 64-bit integer, about 9.2e18. It must be
        // refused before the conversion, which C++ leaves undefined for a value that does not fit.
        QTest::newRow("id too big to hold") << "servers" << R"({"servers":[{"id":1e300}]})"
                                            << R"(Malformed reply: "servers[0].id" must be a number, got a number out of range)";
        QTest::newRow("servers not an array") << "servers" << R"({"servers":{}})"
                                              << R"(Malformed reply: "servers" must be an array or null, got an object)";
        // When the element itself is wrong, its path stands without quotes; the quotes belong to
        // paths that end in a key.
        QTest::newRow("server not an object") << "servers" << R"({"servers":[1]})"
                                              << R"(Malformed reply: servers[0] must be an object, got a number)";
        QTest::newRow("max_devices 2.5") << "devices" << R"({"devices":[],"max_devices":2.5})"
                                         << R"(Malformed reply: "max_devices" must be an integer or null, got a number with a fraction or exponent)";
        // The way the number is written decides, not its value: 3.0 and 1e1 are whole numbers, yet
        // both are refused.
        QTest::newRow("max_devices 3.0") << "devices" << R"({"max_devices":3.0})"
                                         << R"(Malformed reply: "max_devices" must be an integer or null, got a number with a fraction or exponent)";
        QTest::newRow("max_devices 1e1") << "devices" << R"({"max_devices":1e1})"
                                         << R"(Malformed reply: "max_devices" must be an integer or null, got a number with a fraction or exponent)";
        // "must be a string" without "or null" marks a required key. The ending then tells a key
        // that is absent from one that is null, as in the next row.
        QTest::newRow("device without key") << "devices" << R"({"devices":[{"id":1}]})"
                                            << R"(Malformed reply: "devices[0].device_key" must be a string, it is missing)";
        QTest::newRow("device key null") << "devices" << R"({"devices":[{"id":1,"device_key":null}]})"
                                         << R"(Malformed reply: "devices[0].device_key" must be a string, got null)";
        QTest::newRow("device id fraction") << "devices" << R"({"devices":[{"id":1.5,"device_key":"k"}]})"
                                            << R"(Malformed reply: "devices[0].id" must be an integer, got a number with a fraction or exponent)";
        QTest::newRow("device created_at number") << "devices" << R"({"devices":[{"id":1,"device_key":"k","created_at":1}]})"
                                                  << R"(Malformed reply: "devices[0].created_at" must be a string or null, got a number)";
        QTest::newRow("device not an object") << "devices" << R"({"devices":["k"]})"
                                              << R"(Malformed reply: devices[0] must be an object, got a string)";
        QTest::newRow("config missing client_ip") << "config" << R"({"config":"c","endpoint":"e"})"
                                                  << R"(Malformed reply: "client_ip" must be a string, it is missing)";
        QTest::newRow("config endpoint null") << "config" << R"({"config":"c","endpoint":null,"client_ip":"i"})"
                                              << R"(Malformed reply: "endpoint" must be a string, got null)";
        QTest::newRow("config text array") << "config" << R"({"config":[],"endpoint":"e","client_ip":"i"})"
                                           << R"(Malformed reply: "config" must be a string, got an array)";
    }

    void malformed()
    {
        QFETCH(QString, record);
        QFETCH(QString, reply);
        QFETCH(QString, error);
        // Parsed outside the lambda, so that an error from parsing cannot pass for one raised by
        // the record reader.
        const Json value = parse(reply.toUtf8());
        // The records themselves are thrown away; only the error counts. Any name other than
        // "servers" and "devices" goes to the configuration reader, so rows for a new kind of
        // record need a branch of their own.
        const QString text = malformedText([&] {
            if (record == u"servers")
                ServerInfo::listFromJson(value);
            else if (record == u"devices")
                DevicesListResponse::fromJson(value);
            else
                ServerVpnConfig::fromJson(value);
        });
        QCOMPARE(text, error);
    }

    void devicesList()
    {
        const auto list = DevicesListResponse::fromJson(parse(
                R"({"devices":[{"id":1,"device_key":"abc","name":"Laptop","created_at":"2026-01-01","last_seen_at":"2026-02-01T10:00:00Z","is_current":true},
                               {"id":2,"device_key":"def"}],"max_devices":3})"));
        QCOMPARE(list.maxDevices, 3);
        QCOMPARE(list.devices.size(), 2);
        // The four values are the key, the name, the time last seen and whether it is the current
        // device. The reply's id and created_at are type-checked, as the malformed rows show, but
        // do not appear among them.
        QCOMPARE(list.devices[0], (DeviceInfo{"abc", "Laptop", "2026-02-01T10:00:00Z", true}));
        // With only the required keys present, the name becomes "Device", the time last seen stays
        // empty and the device is not the current one.
        QCOMPARE(list.devices[1], (DeviceInfo{"def", "Device", "", false}));

        const auto defaults = DevicesListResponse::fromJson(parse(R"({"devices":null})"));
        QVERIFY(defaults.devices.isEmpty());
        // Without max_devices the limit is 2, not 0 or unlimited.
        QCOMPARE(defaults.maxDevices, 2);
    }

    void vpnConfig()
    {
        const auto c = ServerVpnConfig::fromJson(parse(R"({"config":"[Interface]","endpoint":"1.2.3.4:51820","client_ip":"10.8.0.2","x":1})"));
        QCOMPARE(c, (ServerVpnConfig{"[Interface]", "1.2.3.4:51820", "10.8.0.2"}));
    }
};

QTEST_GUILESS_MAIN(TestApiRecords)
#include "tst_api_records.moc"
