// Every parser of outside input gets hostile text and must answer with a clean error or a
// defined result: never a crash, a hang or unbounded work. Run under the sanitizers.
#include "core/models/auth_session.h"
#include "core/models/devices_list_response.h"
#include "core/models/server_info.h"
#include "core/models/server_vpn_config.h"
#include "core/services/config_parser.h"
#include "core/utils/api_messages.h"
#include "core/utils/date_time.h"
#include "core/utils/errors.h"
#include "core/utils/route_split.h"
#include "core/utils/server_country.h"
#include "fixtures/test_printers.h"

#include <QtTest>

#include <functional>

using namespace tirvo;

namespace {

// Builds an object holding depth nested arrays, so nested(2) is {"a":[[]]}. The object itself adds
// one more level.
QByteArray nested(int depth)
{
    return QByteArray("{\"a\":") + QByteArray(depth, '[') + QByteArray(depth, ']') + '}';
}

// The hostile texts, as raw bytes.
QList<std::pair<const char *, QByteArray>> hostileBytes()
{
    // The first member of each pair becomes the row's tag, and some tests pick out rows by it, so
    // renaming one can change what is expected of it. The "NUL bytes" row passes its length, 26,
    // because the bytes would otherwise end at the first NUL, right after the a; 26 reaches past
    // the second NUL.
    return {
            {"empty", QByteArray()},
            {"huge", QByteArray(8 * 1024 * 1024, 'A')},
            {"huge string value", "{\"token\":\"" + QByteArray(4 * 1024 * 1024, 'x') + "\"}"},
            {"invalid UTF-8", QByteArray("{\"name\":\"\xC3\x28\xFF\xFE\"}")},
            {"overlong UTF-8", QByteArray("{\"id\":1,\"name\":\"\xC0\xAF\"}")},
            {"lone surrogate escape", QByteArray(R"({"token":"\ud800","email":"e","expires_at":"2026-01-01T00:00:00Z"})")},
            {"NUL bytes", QByteArray("{\"id\":1,\"name\":\"a\0b\"}\0garbage", 26)},
            {"deeply nested", nested(100000)},
            {"nested just past the limit", nested(64)},
            {"truncated", QByteArray(R"({"servers":[{"id":1)")},
            {"number overflow", QByteArray(R"({"id":1e999999})")},
            {"BOM", QByteArray("\xEF\xBB\xBF{}")},
    };
}

// Runs f; a tirvo::Error is a clean refusal, anything else escaping fails the test.
bool refusedCleanly(const std::function<void()> &f)
{
    // False means that f ran to its end or that its error had no text. Exceptions of other types
    // are not caught here, so they reach QtTest and fail the test.
    try {
        f();
        return false;
    } catch (const Error &e) {
        return !e.text().isEmpty();
    }
}

} // namespace

// Data functions build the hostile rows and the test of the same name runs once per row. The byte
// texts from hostileBytes are shared: the JSON test takes them raw, the configuration and date
// tests as QString.
class TestHostileInput : public QObject
{
    Q_OBJECT

private slots:
    void jsonRecords_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("parses");
        // Just these two rows are valid JSON: a byte order mark is skipped, and a long string is
        // no error in itself. The list holds QByteArray so that contains compares the text of the
        // tag and not its pointer.
        const QList<QByteArray> decodable{"huge string value", "BOM"};
        for (const auto &[name, bytes] : hostileBytes())
            QTest::newRow(name) << bytes << decodable.contains(name);
    }

    void jsonRecords()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, parses);
        // The view carries the size, so bytes after an embedded NUL reach the parser too. It owns
        // nothing and relies on bytes staying alive.
        const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
        json::Json value;
        const bool refused = refusedCleanly([&] { value = json::parseObject(text); });
        QCOMPARE(refused, !parses);
        if (!parses)
            return;
        // Whatever decodes is read into a record or refused with our own error; any other
        // exception escaping fails the test.
        const std::function<void()> readers[] = {
                [&] { ServerInfo::listFromJson(value); },
                [&] { ServerInfo::fromJson(value); },
                [&] { ServerVpnConfig::fromJson(value); },
                [&] { DevicesListResponse::fromJson(value); },
                [&] { AuthSession::fromJson(value); },
        };
        // The results are ignored on purpose: a record that is read and one that is refused are
        // both fine, and only a foreign exception fails here.
        for (const auto &read : readers)
            refusedCleanly(read);
    }

    // Sixty arrays inside the object make 61 levels, which must be read; the hostile row with 64
    // arrays makes 65 and must be refused. The reader's limit lies between the two.
    void validDeepJsonWithinLimit()
    {
        // Nesting the reader allows is read, not refused.
        const json::Json value = json::parseObject(nested(60).toStdString());
        QVERIFY(value.contains("a"));
    }

    void configText_data()
    {
        QTest::addColumn<QString>("text");
        // fromUtf8 replaces invalid sequences with U+FFFD, so the text parsers meet replacement
        // characters here and not the raw bytes.
        for (const auto &[name, bytes] : hostileBytes())
            QTest::newRow(name) << QString::fromUtf8(bytes);
        // The endpoint stands behind a comment line of 1048576 characters, so the parser has to
        // get through all of it to find the address.
        QTest::newRow("huge valid") << "[Interface]\nPrivateKey = k\n" + QString(1 << 20, u'#') + "\n[Peer]\nEndpoint = h:1";
        QTest::newRow("many lines") << "[Interface]\nPrivateKey = k\n[Peer]\n" + QString(1 << 20, u'\n') + "Endpoint = h:1";
        QTest::newRow("NUL in value") << QStringLiteral("[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = h") + QChar(0) + QStringLiteral(":1");
    }

    void configText()
    {
        QFETCH(QString, text);
        // Two outcomes pass: a configuration with a server address, or a ConfigParseException with
        // a message. Any other exception leaves the test and fails it.
        try {
            const VpnConfig c = ConfigParser::parse(text, QStringLiteral("n"));
            QVERIFY(!c.serverAddress.isEmpty());
        } catch (const ConfigParseException &e) {
            QVERIFY(!e.message().isEmpty());
        }
        // The AllowedIPs rewrite walks the same text; none of these has a line to replace.
        QCOMPARE(RouteSplit::patchConfigExcludingIPs(text, {QStringLiteral("192.0.2.1")}), text);
    }

    void ipv4Text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty part list") << QString(".");
        QTest::newRow("huge") << QString(1 << 20, u'9') + ".1.1.1";
        QTest::newRow("huge many dots") << QString(1 << 16, u'.');
        // The length 8 counts the NUL and the 4 after it. Without it the conversion would stop at
        // the NUL and test "1.2.3." instead.
        QTest::newRow("NUL") << QString::fromUtf16(u"1.2.3.\u00004", 8);
        QTest::newRow("invalid UTF-8") << QString::fromUtf8("1.2.3.\xFF");
        // Unicode counts these as decimal digits, but an address must be written in ASCII ones.
        QTest::newRow("Arabic-Indic digits") << QStringLiteral("١.٢.٣.٤");
        QTest::newRow("plus sign too big") << QStringLiteral("+256.1.1.1");
        QTest::newRow("spaces inside") << QStringLiteral("1. 2.3.4");
    }

    void ipv4Text()
    {
        QFETCH(QString, text);
        QVERIFY(refusedCleanly([&] { RouteSplit::allowedIPsExcludingAll({text}); }));
    }

    void ipv4ErrorStaysShort()
    {
        try {
            // The input has 1048576 characters, so a message under 200 cannot be quoting all of
            // it.
            RouteSplit::allowedIPsExcludingAll({QString(1 << 20, u'1')});
            QFAIL("no error raised");
        } catch (const ArgumentError &e) {
            QVERIFY(e.text().size() < 200);
        }
    }

    void manyAddresses()
    {
        // 2000 distinct addresses: the block list grows by at most 31 per address.
        QStringList addresses;
        // Quotient and remainder by 256 keep both octets in range and the addresses distinct: i =
        // 1999 gives 10.7.207.1.
        for (int i = 0; i < 2000; ++i)
            addresses.append(QStringLiteral("10.%1.%2.1").arg(i / 256).arg(i % 256));
        const QStringList blocks = RouteSplit::allowedIPsExcludingAll(addresses);
        QVERIFY(blocks.size() <= 1 + 31 * 2000);
        QVERIFY(!blocks.contains(QStringLiteral("10.0.0.1/32")));
    }

    void dateTimeText_data()
    {
        QTest::addColumn<QString>("text");
        for (const auto &[name, bytes] : hostileBytes())
            QTest::newRow(name) << QString::fromUtf8(bytes);
        QTest::newRow("huge fraction") << "2026-01-01T00:00:00." + QString(1 << 20, u'9') + "Z";
        // The date itself takes 20 characters and the length 21 adds the NUL, which must be
        // refused and not taken as the end of the text.
        QTest::newRow("NUL after") << QString::fromUtf16(u"2026-01-01T00:00:00Z\u0000", 21);
        // Converted to UTC this moves 23:59 forward, into the year 10000.
        QTest::newRow("max offset year") << QStringLiteral("9999-12-31T23:59:59.999999-23:59");
    }

    void dateTimeText()
    {
        QFETCH(QString, text);
        // The one row that parses. The digits after the sixth are cut off, not rounded, since
        // rounding would carry into 00:00:01.
        if (QByteArray(QTest::currentDataTag()) == "huge fraction") {
            const DateTime t = DateTime::parse(text);
            QCOMPARE(t.toString(), QStringLiteral("2026-01-01T00:00:00.999999Z"));
            return;
        }
        QVERIFY(refusedCleanly([&] { DateTime::parse(text); }));
    }

    void serverNamesAndMessages()
    {
        // The last two names hold letters whose length can change with case: ß becomes SS in upper
        // case. Code that assumes equal lengths would go wrong on them.
        const QString hostile[] = {QString(), QString(1 << 20, u'-'), QString(1 << 20, u'9'),
                                   QString::fromUtf8("\xFF\xFE-\xC3"), QString::fromUtf16(u"a\u0000b-1", 5),
                                   QStringLiteral("ß"), QStringLiteral("İstanbul-1")};
        for (const QString &name : hostile) {
            const QString flag = ServerCountry::flagEmojiForServer(name);
            // The fallback globe is one code point and a country flag is a pair of them. toUcs4
            // counts code points, where size() would count four UTF-16 units for a flag.
            QVERIFY(flag == QStringLiteral("🌐") || flag.toUcs4().size() == 2);
            // With status 500 the general server message replaces the text, whatever it is; with
            // no status the text comes back unchanged, even when empty.
            QCOMPARE(localizeApiMessage(name, 500), QStringLiteral("Серверийн алдаа гарлаа. Дараа дахин оролдоно уу."));
            QCOMPARE(localizeApiMessage(name, std::nullopt), name);
        }
    }
};

QTEST_GUILESS_MAIN(TestHostileInput)
#include "tst_hostile_input.moc"
