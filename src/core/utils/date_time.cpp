/*
 * Converts between date-time text, a count of microseconds and calendar fields. Parsing walks a
 * cursor over the text, checks the fields and folds them into one wall-clock count, which a zone
 * offset then moves to UTC. Printing and the local-to-instant conversion go the other way,
 * splitting that count into fields again. A UTC value's count already is its instant; a local one
 * needs the machine's time zone each time the instant is asked for.
 */
#include "core/utils/date_time.h"

#include "core/utils/errors.h"

#include <QDateTime>

#include <chrono>

namespace tirvo {

namespace {

using namespace std::chrono;

constexpr qint64 kMicrosPerSecond = 1'000'000;
constexpr qint64 kMicrosPerDay = 86'400 * kMicrosPerSecond;

qint64 daysFromCivil(int y, unsigned m, unsigned d)
{
    return sys_days(year_month_day(year(y), month(m), day(d))).time_since_epoch().count();
}

struct Fields
{
    int year;
    unsigned month, day;
    int hour, minute, second, micro;
};

// Splits the count with floor division, because C++ division rounds toward zero. For -1 it first
// gives day 0 and rest -1, which the correction turns into day -1 and 86399999999, that is
// 1969-12-31T23:59:59.999999.
Fields fieldsOf(qint64 wallMicros)
{
    qint64 days = wallMicros / kMicrosPerDay;
    qint64 rest = wallMicros % kMicrosPerDay;
    if (rest < 0) {
        rest += kMicrosPerDay;
        --days;
    }
    const year_month_day ymd{sys_days(std::chrono::days(days))};
    const qint64 secs = rest / kMicrosPerSecond;
    return Fields{int(ymd.year()),      unsigned(ymd.month()), unsigned(ymd.day()),
                  int(secs / 3600),     int(secs / 60 % 60),   int(secs % 60),
                  int(rest % kMicrosPerSecond)};
}

// The first and last microsecond of years 0 to 9999. Four digits cannot leave this range, but a
// zone offset can: "0000-01-01T00:00:00+01:00" lands in the year before and is refused.
const qint64 kMinWall = daysFromCivil(0, 1, 1) * kMicrosPerDay;
const qint64 kMaxWall = daysFromCivil(10000, 1, 1) * kMicrosPerDay - 1;

// Cursor over the text being parsed. It keeps a view, so the text must outlive it. `skip()` does
// not check for the end; callers look at `peek()` first, which gives a null character there that
// no digit or separator equals.
class Reader
{
public:
    explicit Reader(QStringView text) : m_text(text) { }

    bool atEnd() const { return m_pos == m_text.size(); }
    QChar peek() const { return atEnd() ? QChar() : m_text.at(m_pos); }
    void skip() { ++m_pos; }

    int digits(int count)
    {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const QChar c = peek();
            if (c < u'0' || c > u'9')
                fail();
            value = value * 10 + (c.unicode() - u'0');
            skip();
        }
        return value;
    }

    void expect(char16_t c)
    {
        if (peek() != c)
            fail();
        skip();
    }

    [[noreturn]] void fail() const
    {
        throw FormatError(QStringLiteral("Invalid date format: ") + elideForMessage(m_text));
    }

private:
    QStringView m_text;
    qsizetype m_pos = 0;
};

} // namespace

DateTime DateTime::fromEpochMicros(qint64 micros)
{
    return DateTime(micros, true);
}

DateTime DateTime::parse(QStringView text)
{
    Reader in(text);
    const int y = in.digits(4);
    in.expect(u'-');
    const int mo = in.digits(2);
    in.expect(u'-');
    const int d = in.digits(2);
    const QChar sep = in.peek();
    if (sep != u'T' && sep != u't' && sep != u' ')
        in.fail();
    in.skip();
    const int h = in.digits(2);
    in.expect(u':');
    const int mi = in.digits(2);
    in.expect(u':');
    const int s = in.digits(2);

    int micro = 0;
    if (in.peek() == u'.') {
        in.skip();
        int count = 0;
        while (in.peek() >= u'0' && in.peek() <= u'9') {
            // Digits past the sixth are consumed but not added, so a long fraction cannot overflow
            // `micro`. Shorter ones are scaled up afterwards: ".5" gives 5, then 500000.
            if (count < 6)
                micro = micro * 10 + (in.peek().unicode() - u'0');
            ++count;
            in.skip();
        }
        if (count == 0)
            in.fail();
        for (int i = count; i < 6; ++i)
            micro *= 10;
    }

    // Day 30 of February and second 60 both fail here. The checks come before the arithmetic,
    // which relies on fields in range.
    if (mo < 1 || mo > 12 || !year_month_day(year(y), month(unsigned(mo)), day(unsigned(d))).ok()
        || h > 23 || mi > 59 || s > 59) {
        in.fail();
    }
    qint64 wall = daysFromCivil(y, unsigned(mo), unsigned(d)) * kMicrosPerDay
            + ((h * 60 + mi) * 60 + s) * kMicrosPerSecond + micro;

    bool utc = false;
    const QChar zone = in.peek();
    if (zone == u'Z' || zone == u'z') {
        in.skip();
        utc = true;
    } else if (zone == u'+' || zone == u'-') {
        in.skip();
        const int oh = in.digits(2);
        in.expect(u':');
        const int om = in.digits(2);
        if (oh > 23 || om > 59)
            in.fail();
        // Local time runs ahead of UTC for a plus sign, so the offset is taken away: 12:00+08:00
        // becomes 04:00Z.
        const qint64 offset = (oh * 60 + om) * 60 * kMicrosPerSecond;
        wall += zone == u'+' ? -offset : offset;
        utc = true;
        if (wall < kMinWall || wall > kMaxWall)
            in.fail();
    }
    if (!in.atEnd())
        in.fail();
    return DateTime(wall, utc);
}

qint64 DateTime::toEpochMicros() const
{
    if (m_utc)
        return m_wallMicros;
    const Fields f = fieldsOf(m_wallMicros);
    // Qt's calendar has no year 0; the zone rules of 1 AD serve for it.
    const QDate date = f.year >= 1 ? QDate(f.year, int(f.month), int(f.day)) : QDate(1, 1, 1);
    // QTime holds milliseconds at best, so only whole seconds go through Qt and the microseconds
    // are added to the result.
    const QTime time(f.hour, f.minute, f.second);
    const QDateTime local(date, time, Qt::LocalTime);
    if (f.year >= 1)
        return local.toMSecsSinceEpoch() * 1000 + f.micro;
    return m_wallMicros - qint64(local.offsetFromUtc()) * kMicrosPerSecond;
}

QString DateTime::toString() const
{
    const Fields f = fieldsOf(m_wallMicros);
    QString out = QString::asprintf("%04d-%02u-%02uT%02d:%02d:%02d.%03d", f.year, f.month, f.day,
                                    f.hour, f.minute, f.second, f.micro / 1000);
    // 123456 prints as ".123456", while 120000 stops at ".120".
    if (f.micro % 1000 != 0)
        out += QString::asprintf("%03d", f.micro % 1000);
    if (m_utc)
        out += QLatin1Char('Z');
    return out;
}

} // namespace tirvo
