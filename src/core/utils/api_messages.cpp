/*
 * Turns an error text into the Mongolian text for the user in three stages, from the most specific
 * to the least. The trimmed, lower-cased message is first compared whole with a table, then
 * searched for known fragments, and after that the HTTP status decides. The first hit returns, so
 * the order of the stages, and of the fragments among themselves, is part of the behaviour. Some
 * later rules borrow their text from table rows by position, which ties them to the order of the
 * table.
 */
#include "core/utils/api_messages.h"

#include <array>
#include <utility>

namespace tirvo {

namespace {

// Both pointers refer to null-terminated literals. `key` is compared with lower-cased input, so a
// row with a capital letter in its key could not match.
struct Translation
{
    const char16_t *key;
    const char16_t *text;
};

// Lower-case keys in the order they are matched.
constexpr std::array<Translation, 27> kTranslations{{
        {u"email already registered", u"Энэ имэйл хаяг аль хэдийн бүртгэлтэй байна"},
        {u"invalid email or password", u"Имэйл эсвэл нууц үг буруу байна"},
        {u"email required, password min 8 chars",
         u"Имэйл оруулна уу, нууц үг хамгийн багадаа 8 тэмдэгт байх ёстой"},
        {u"email required", u"Имэйл хаягаа оруулна уу"},
        {u"invalid json", u"Буруу хүсэлт илгээгдлээ"},
        {u"invalid or expired reset link",
         u"Сэргээх холбоос хүчинтэй биш эсвэл хугацаа дууссан байна"},
        {u"token and password (min 8 chars) required",
         u"Баталгаажуулах код оруулаагүй эсвэл нууц үг хэт богино байна"},
        {u"missing bearer token", u"Нэвтрэх эрх шаардлагатай"},
        {u"invalid token", u"Нэвтрэх эрх хүчинтэй биш байна"},
        {u"device limit reached", u"Төхөөрөмжийн хязгаарт хүрсэн байна"},
        {u"x-device-id header required", u"Төхөөрөмжийн мэдээлэл дутуу байна"},
        {u"subscription required", u"Идэвхтэй захиалга шаардлагатай"},
        {u"no servers available", u"Боломжтой сервер байхгүй байна"},
        {u"server is offline", u"Сервер түр унтарсан байна"},
        {u"unknown server_id", u"Сервер олдсонгүй"},
        {u"device not found", u"Төхөөрөмж олдсонгүй"},
        {u"request failed", u"Хүсэлт амжилтгүй боллоо"},
        {u"hash failed", u"Серверийн алдаа гарлаа"},
        {u"token failed", u"Серверийн алдаа гарлаа"},
        {u"store failed", u"Серверийн алдаа гарлаа"},
        {u"valid email required", u"Зөв имэйл хаяг оруулна уу"},
        {u"please wait before requesting another code",
         u"Код дахин илгээхийн өмнө түр хүлээнэ үү"},
        {u"email and 6-digit code required", u"Имэйл болон 6 оронтой кодыг оруулна уу"},
        {u"invalid or expired code", u"Код буруу эсвэл хугацаа дууссан байна"},
        {u"invalid or expired signup session", u"Бүртгэлийн хугацаа дууссан. Дахин бүртгүүлнэ үү"},
        {u"signup token and password (min 8 chars) required",
         u"Нууц үг хамгийн багадаа 8 тэмдэгт байх ёстой"},
        {u"passwords do not match", u"Нууц үг таарахгүй байна"},
}};

constexpr const char16_t *kTwoDeviceText =
        u"Нэг бүртгэлд 2 төхөөрөмж холбох боломжтой. Шинэ төхөөрөмж нэмэхийн тулд нэгийг устгана уу.";
constexpr const char16_t *kInvalidReplyText = u"Серверээс буруу хариу ирлээ";
constexpr const char16_t *kUnauthorizedText = u"Нэвтрэх эрх буруу эсвэл хугацаа дууссан байна";
constexpr const char16_t *kForbiddenText = u"Энэ үйлдлийг хийх эрхгүй байна";
constexpr const char16_t *kServerErrorText = u"Серверийн алдаа гарлаа. Дараа дахин оролдоно уу.";

// Row 0 serves status 409, and the fragment rules take rows 0, 1, 5 and 11 directly. A row
// inserted above one of these shifts the text they show.
QString textOf(int tableIndex)
{
    return QString::fromUtf16(kTranslations[std::size_t(tableIndex)].text);
}

} // namespace

QString localizeApiMessage(const QString &message, std::optional<int> status)
{
    const QString key = message.trimmed().toLower();

    // Whole-text matches come first, so "device limit reached" gets its own row, while "device
    // limit reached: 2" falls through to the "device limit" fragment and its two-device text.
    for (const Translation &t : kTranslations) {
        if (key == QStringView(t.key))
            return QString::fromUtf16(t.text);
    }

    // Substring rules; the first that matches decides.
    static const std::array<std::pair<const char16_t *, const char16_t *>, 7> kContains{{
            {u"email already registered", kTranslations[0].text},
            {u"invalid email or password", kTranslations[1].text},
            {u"device limit", kTwoDeviceText},
            {u"at most 2 devices", kTwoDeviceText},
            {u"subscription", kTranslations[11].text},
            {u"invalid server response", kInvalidReplyText},
            {u"reset link", kTranslations[5].text},
    }};
    for (const auto &[needle, text] : kContains) {
        if (key.contains(QStringView(needle)))
            return QString::fromUtf16(text);
    }

    // An empty status compares unequal to a number, so without one the next three tests fail and
    // the message comes back as it is.
    if (status == 401)
        return QString::fromUtf16(kUnauthorizedText);
    if (status == 409)
        return textOf(0);
    if (status == 403)
        return QString::fromUtf16(kForbiddenText);
    // Hands back the original message rather than `key`, so its capitals and outer blanks survive.
    if (!status || *status < 500)
        return message;
    return QString::fromUtf16(kServerErrorText);
}

} // namespace tirvo
