/*
 * Checks how date-time texts are parsed and printed, how a signed-in session is stored as JSON and
 * read back, and when it expires. The session tests rest on the date-time ones, because the expiry
 * travels as text and is compared as a moment. Moments are counted in microseconds since 1970 in
 * UTC, whatever offset the text had. Texts without a zone are local time, so their expected values
 * hold only under the time zone named above the class.
 */
#include "core/models/auth_session.h"
#include "core/utils/errors.h"
#include "fixtures/fake_clock.h"

#include <QtTest>

using namespace tirvo;

namespace {
// 2026-03-01T12:00:00Z
constexpr qint64 kNoonMarch1 = 1772366400LL * 1000000;
} // namespace

// Runs with TZ=ULA-8: local time is UTC + 8 hours.
class TestAuthSession : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("printed");
        QTest::addColumn<bool>("utc");
        QTest::addColumn<qint64>("epochMicros");

        QTest::newRow("whole seconds Z") << "2026-03-01T12:00:00Z" << "2026-03-01T12:00:00.000Z" << true << kNoonMarch1;
        // The digits after the dot are a decimal fraction, not a count of milliseconds: .5 is 500
        // ms. At least three digits are printed.
        QTest::newRow("milliseconds") << "2026-03-01T12:00:00.5Z" << "2026-03-01T12:00:00.500Z" << true
                                      << kNoonMarch1 + 500000;
        QTest::newRow("microseconds") << "2026-03-01T12:00:00.123456Z" << "2026-03-01T12:00:00.123456Z"
                                      << true << kNoonMarch1 + 123456;
        // Six digits are printed only when the last three are not all zero, so .123000 shrinks to
        // .123 while .123456 stays.
        QTest::newRow("zero microseconds not printed") << "2026-03-01T12:00:00.123000Z"
                                                       << "2026-03-01T12:00:00.123Z" << true << kNoonMarch1 + 123000;
        QTest::newRow("one microsecond") << "2026-03-01T12:00:00.000001Z" << "2026-03-01T12:00:00.000001Z"
                                         << true << kNoonMarch1 + 1;
        // Digits past the sixth are cut off, not rounded: rounding .123456789 would end in 457.
        QTest::newRow("nanoseconds dropped") << "2026-03-01T12:00:00.123456789Z"
                                             << "2026-03-01T12:00:00.123456Z" << true << kNoonMarch1 + 123456;
        // The offset is subtracted to reach UTC, 20:00 less 8 hours being 12:00, and is then
        // forgotten: the text printed ends in Z.
        QTest::newRow("positive offset") << "2026-03-01T20:00:00+08:00" << "2026-03-01T12:00:00.000Z" << true
                                         << kNoonMarch1;
        // Hours and minutes of the offset share its sign: 10:45 plus 1:15 is 12:00. Applying the
        // minus to the hours alone would give 11:30.
        QTest::newRow("negative offset") << "2026-03-01T10:45:00-01:15" << "2026-03-01T12:00:00.000Z" << true
                                         << kNoonMarch1;
        // Taking off one hour from 00:30 has to carry through day, month and year, back to 23:30
        // on 31 December 2025.
        QTest::newRow("offset crosses the year") << "2026-01-01T00:30:00+01:00" << "2025-12-31T23:30:00.000Z"
                                                 << true << 1767223800LL * 1000000;
        QTest::newRow("lower-case t and z") << "2026-03-01t12:00:00z" << "2026-03-01T12:00:00.000Z" << true
                                            << kNoonMarch1;
        // Without a zone the text is local: 20:00 at UTC + 8 is noon in UTC. It is printed without
        // Z, so that reading it back gives local time again and not a moment eight hours later.
        QTest::newRow("local") << "2026-03-01T20:00:00" << "2026-03-01T20:00:00.000" << false << kNoonMarch1;
        QTest::newRow("local microseconds") << "2026-03-01T20:00:00.250001" << "2026-03-01T20:00:00.250001"
                                            << false << kNoonMarch1 + 250001;
        QTest::newRow("leap day") << "2024-02-29T00:00:00Z" << "2024-02-29T00:00:00.000Z" << true
                                  << 1709164800LL * 1000000;
        // The year 42 is taken as it stands, not as 1942 or 2042, and moments before 1970 count as
        // negative.
        QTest::newRow("small year padded") << "0042-01-01T00:00:00Z" << "0042-01-01T00:00:00.000Z" << true
                                           << -60841756800LL * 1000000;
    }

    void roundTrip()
    {
        QFETCH(QString, text);
        QFETCH(QString, printed);
        QFETCH(bool, utc);
        QFETCH(qint64, epochMicros);
        const DateTime t = DateTime::parse(text);
        QCOMPARE(t.toString(), printed);
        QCOMPARE(t.isUtc(), utc);
        QCOMPARE(t.toEpochMicros(), epochMicros);
        const DateTime back = DateTime::parse(printed);
        // What is printed must read back as the same moment and print the same again, so storing a
        // session over and over does not shift its expiry.
        QVERIFY(back == t);
        QCOMPARE(back.toString(), printed);
    }

    void invalidDateTimes_data()
    {
        QTest::addColumn<QString>("text");
        // The first rows have the right form but a value out of range, such as 30 February, hour
        // 24 or second 60. The later ones break the form: no time, no seconds, a dot without
        // digits, an offset without its colon, a sign, or something left over at the end.
        for (const char *bad : {"", "2026-02-30T00:00:00Z", "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z",
                                "2026-01-01T24:00:00Z", "2026-01-01T00:60:00Z", "2026-01-01T00:00:60Z",
                                "2026-01-01", "2026-01-01T00:00Z", "2026-01-01T00:00:00.Z",
                                "2026-01-01T00:00:00+0800", "2026-01-01T00:00:00+24:00",
                                "26-01-01T00:00:00Z", "2026-01-01T00:00:00Z ", "2026-01-01T00:00:00ZZ",
                                "0000-01-01T00:00:00+01:00", "2026-1-01T00:00:00Z", "+2026-01-01T00:00:00Z",
                                "2026-01-01X00:00:00Z"}) {
            QTest::newRow(bad) << QString::fromLatin1(bad);
        }
        // Unicode classes these characters as digits, so a parser that asks QChar::isDigit() would
        // let them in. The row stands apart because the loop builds its texts with fromLatin1(),
        // which cannot carry them.
        QTest::newRow("full-width digits") << QStringLiteral("２０２６-01-01T00:00:00Z");
    }

    void invalidDateTimes()
    {
        QFETCH(QString, text);
        // DateTime raises FormatError on its own. Within a session the same kind of text comes out
        // as a MalformedReplyError that names the key, as in the row "expiry not a date".
        QVERIFY_THROWS_EXCEPTION(FormatError, DateTime::parse(text));
    }

    void sessionJson()
    {
        const auto session = AuthSession::fromJson(json::parseObject(
                R"({"token":"abc.def","email":"bat@example.mn","expires_at":"2026-05-01T10:00:00Z","user":{"id":1}})"));
        const QString stored = session.toJsonText();
        // Only the three known keys are written, in this order; "user" is dropped. The expiry
        // takes the printed form, so .000 appears though the reply had no fraction.
        QCOMPARE(stored, QStringLiteral(R"({"token":"abc.def","email":"bat@example.mn","expires_at":"2026-05-01T10:00:00.000Z"})"));
        const auto restored = AuthSession::fromJson(json::parseObject(stored.toStdString()));
        QCOMPARE(restored, session);
        QCOMPARE(restored.expiresAt.toEpochMicros(), session.expiresAt.toEpochMicros());

        const auto local = AuthSession::fromJson(json::parseObject(
                R"({"token":"t","email":"Бат@example.mn","expires_at":"2026-05-01T18:00:00.000001"})"));
        QCOMPARE(local.toJsonText(), QStringLiteral(R"({"token":"t","email":"Бат@example.mn","expires_at":"2026-05-01T18:00:00.000001"})"));
    }

    void badSessionJson_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("token missing") << R"({"email":"e","expires_at":"2026-05-01T10:00:00Z"})"
                                       << R"(Malformed reply: "token" must be a string, it is missing)";
        QTest::newRow("email number") << R"({"token":"t","email":1,"expires_at":"2026-05-01T10:00:00Z"})"
                                      << R"(Malformed reply: "email" must be a string, got a number)";
        // A count of seconds is not accepted as an expiry, even if it stands for a valid moment.
        QTest::newRow("expiry number") << R"({"token":"t","email":"e","expires_at":1767225600})"
                                       << R"(Malformed reply: "expires_at" must be a string, got a number)";
        QTest::newRow("expiry not a date") << R"({"token":"t","email":"e","expires_at":"tomorrow"})"
                                           << R"(Malformed reply: "expires_at" must be a date-time text, got "tomorrow")";
        QTest::newRow("not an object") << R"(["t","e"])" << "Malformed reply: the JSON value is not an object";
    }

    void badSessionJson()
    {
        QFETCH(QString, text);
        QFETCH(QString, error);
        try {
            // Parsing and reading share the try, so an error from either step is compared with the
            // row's text.
            AuthSession::fromJson(json::parseObject(text.toStdString()));
            QFAIL("no error raised");
        } catch (const MalformedReplyError &e) {
            QCOMPARE(e.text(), error);
        }
    }

    void expiry()
    {
        test::FakeClock clock(DateTime::parse(u"2026-05-01T10:00:00Z"));
        // The three texts name one moment, 10:00 in UTC: directly, as 18:00 local time at UTC + 8,
        // and as 11:00 with an offset of one hour. All must expire together.
        for (const char *expiry : {"2026-05-01T10:00:00Z", "2026-05-01T18:00:00", "2026-05-01T11:00:00+01:00"}) {
            const AuthSession session{QStringLiteral("t"), QStringLiteral("e"), DateTime::parse(QString::fromLatin1(expiry))};
            // Set anew for each text, since the steps below leave the clock elsewhere.
            clock.setNow(DateTime::parse(u"2026-05-01T10:00:00Z"));
            QVERIFY2(!session.isExpired(clock), expiry); // exactly at the expiry: still valid
            // One microsecond is the smallest step these times hold, so this pins the limit: valid
            // at 10:00:00 exactly, expired at 10:00:00.000001.
            clock.advance(std::chrono::microseconds(1));
            QVERIFY2(session.isExpired(clock), expiry);
            clock.setNow(DateTime::parse(u"2026-05-01T09:59:59.999999Z"));
            QVERIFY2(!session.isExpired(clock), expiry);
        }
    }
};

QTEST_GUILESS_MAIN(TestAuthSession)
#include "tst_auth_session.moc"
