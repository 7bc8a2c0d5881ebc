/*
 * Turns a server's name into a country code and a flag through two constant tables. The name is
 * first lower-cased and stripped of a numeric suffix, then searched for a two-letter piece, and
 * only if it has none for a longer country name inside it. Both searches end in the same exact
 * lookup, and the flag is computed from the code's letters. Nothing is kept between calls.
 */
#include "core/utils/server_country.h"

#include <QStringList>

#include <array>

namespace tirvo {

namespace {

struct CountryName
{
    const char16_t *name;
    const char16_t *code;
};

// The names must be lower case, since they are compared exactly with a lower-cased slug. A new
// name of three or more letters also belongs in kSubstringOrder, or countryCode() will not find
// it.
constexpr std::array<CountryName, 41> kCountries{{
        {u"primary", u"mn"},        {u"mn", u"mn"},
        {u"mongolia", u"mn"},       {u"mongol", u"mn"},
        {u"us", u"us"},             {u"usa", u"us"},
        {u"united states", u"us"},  {u"fr", u"fr"},
        {u"france", u"fr"},         {u"de", u"de"},
        {u"germany", u"de"},        {u"german", u"de"},
        {u"ca", u"ca"},             {u"canada", u"ca"},
        {u"gb", u"gb"},             {u"uk", u"gb"},
        {u"united kingdom", u"gb"}, {u"jp", u"jp"},
        {u"japan", u"jp"},          {u"kr", u"kr"},
        {u"korea", u"kr"},          {u"south korea", u"kr"},
        {u"sg", u"sg"},             {u"singapore", u"sg"},
        {u"au", u"au"},             {u"australia", u"au"},
        {u"ru", u"ru"},             {u"russia", u"ru"},
        {u"cn", u"cn"},             {u"china", u"cn"},
        {u"tr", u"tr"},             {u"turkey", u"tr"},
        {u"turk", u"tr"},           {u"nl", u"nl"},
        {u"netherlands", u"nl"},    {u"se", u"se"},
        {u"sweden", u"se"},         {u"br", u"br"},
        {u"brazil", u"br"},         {u"in", u"in"},
        {u"india", u"in"},
}};

// Names of three or more letters, longest first; among equal lengths this order decides.
constexpr std::array<const char16_t *, 23> kSubstringOrder{
        u"united kingdom", u"united states", u"netherlands", u"south korea", u"australia",
        u"singapore",      u"mongolia",      u"germany",     u"primary",     u"brazil",
        u"sweden",         u"france",        u"turkey",      u"german",      u"canada",
        u"russia",         u"mongol",        u"china",       u"india",       u"japan",
        u"korea",          u"turk",          u"usa",
};

std::optional<QString> lookup(QStringView name)
{
    for (const CountryName &c : kCountries) {
        if (name == QStringView(c.name))
            return QString::fromUtf16(c.code);
    }
    return std::nullopt;
}

// An ASCII range rather than a Unicode letter test: the flag arithmetic holds only for A to Z.
bool isAsciiLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isSeparator(QChar c)
{
    return c == u'-' || c == u'_';
}

} // namespace

QString ServerCountry::countrySlug(const QString &serverName)
{
    QString slug = serverName.toLower().trimmed();
    qsizetype end = slug.size();
    while (end > 0 && slug[end - 1] >= u'0' && slug[end - 1] <= u'9')
        --end;
    // Digits go only together with a separator: "mongolia-1" becomes "mongolia", while "mongolia1"
    // and an all-digit name stay whole. "-1" leaves an empty slug.
    if (end < slug.size() && end > 0 && isSeparator(slug[end - 1]))
        slug = slug.left(end - 1).trimmed();
    return slug;
}

std::optional<QString> ServerCountry::countryCode(const QString &serverName)
{
    const QString slug = countrySlug(serverName);
    if (slug.isEmpty())
        return std::nullopt;

    qsizetype start = 0;
    // Runs one step past the end so that the last piece is closed too. For "us-east-2" the slug is
    // "us-east" and the first piece, "us", answers.
    for (qsizetype i = 0; i <= slug.size(); ++i) {
        if (i < slug.size() && !isSeparator(slug[i]))
            continue;
        const QStringView piece = QStringView(slug).mid(start, i - start);
        start = i + 1;
        if (piece.size() == 2 && isAsciiLetter(piece[0]) && isAsciiLetter(piece[1]))
            return lookup(piece); // the first two-letter piece decides, listed or not
    }

    // Finds names that are not a piece of their own: "mongolia1" contains "mongolia", which gives
    // "mn".
    for (const char16_t *name : kSubstringOrder) {
        if (slug.contains(QStringView(name)))
            return lookup(name);
    }
    return std::nullopt;
}

QStringList ServerCountry::knownCodes()
{
    QStringList codes;
    for (const CountryName &c : kCountries) {
        const QString code = QString::fromUtf16(c.code);
        // The linear check keeps the table's order, which a hash set would lose.
        if (!codes.contains(code))
            codes.append(code);
    }
    return codes;
}

QString ServerCountry::flagEmojiFromIso(const QString &code)
{
    const QString upper = code.toUpper();
    if (upper.size() != 2 || !isAsciiLetter(upper[0]) || !isAsciiLetter(upper[1]))
        return QStringLiteral("🌐");
    // Maps 'A' (0x41) to U+1F1E6, so "mn" gives U+1F1F2 and U+1F1F3.
    constexpr char32_t kRegionalIndicatorOffset = 0x1F1A5;
    const char32_t flag[2] = {upper[0].unicode() + kRegionalIndicatorOffset,
                              upper[1].unicode() + kRegionalIndicatorOffset};
    return QString::fromUcs4(flag, 2);
}

QString ServerCountry::flagEmojiForServer(const QString &serverName)
{
    const auto code = countryCode(serverName);
    return code ? flagEmojiFromIso(*code) : QStringLiteral("🌐");
}

} // namespace tirvo
