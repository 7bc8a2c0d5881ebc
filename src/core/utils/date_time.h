#pragma once

#include <QString>
#include <QStringView>

namespace tirvo {

// A date and time with microsecond precision that remembers whether it is a UTC value or a
// local value (local time of this machine). A local value keeps its wall-clock fields, so
// it prints back exactly as it was read; its instant is worked out from the local time
// zone when needed. Years 0 to 9999.
class DateTime
{
public:
    // The UTC value of an instant, in microseconds since 1970-01-01T00:00:00Z.
    static DateTime fromEpochMicros(qint64 micros);

    // RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more digits (digits
    // past the sixth are dropped), then "Z", "+hh:mm", "-hh:mm" or nothing. "T" may also be
    // "t" or a blank, "Z" also "z". A zone gives a UTC value of that instant; no zone gives a
    // local value. Anything else raises FormatError.
    static DateTime parse(QStringView text);

    bool isUtc() const { return m_utc; }

    // The instant, in microseconds since 1970-01-01T00:00:00Z.
    qint64 toEpochMicros() const;

    // "YYYY-MM-DDTHH:MM:SS.mmm", three more digits only when the microseconds are not zero,
    // then "Z" for a UTC value.
    QString toString() const;

    // Same instant and same kind (UTC or local).
    friend bool operator==(const DateTime &a, const DateTime &b)
    {
        return a.m_utc == b.m_utc && a.toEpochMicros() == b.toEpochMicros();
    }

private:
    DateTime(qint64 wallMicros, bool utc) : m_wallMicros(wallMicros), m_utc(utc) { }

    qint64 m_wallMicros; // the wall-clock fields as microseconds since 1970-01-01T00:00:00
    bool m_utc;
};

} // namespace tirvo
