/*
 * Checks how localizeApiMessage turns an English API error text and an optional HTTP status into
 * Mongolian text. wholeTable pairs exact texts with their translations and tries each under three
 * statuses. rulesInOrder takes texts that several rules could claim and pins the winner: an exact
 * key first, then a known phrase inside the text, then the status, and otherwise the message as it
 * came. Qt Test runs each slot once per row of the matching _data method, and QFETCH finds values
 * by column name, so names and types must agree in both.
 */
#include "core/utils/api_messages.h"

#include <QtTest>

#include <optional>

using namespace tirvo;

// Lets the status travel through a test data column as an optional, so a row can say "no status"
// without a reserved number. The macro has to stand at global scope, outside the namespace below.
Q_DECLARE_METATYPE(std::optional<int>)

namespace {
// Expected when a longer text mentions the device limit; the exact key "device limit reached" has
// a different, shorter translation in the table.
const QString kTwoDevices = QStringLiteral(
        "Нэг бүртгэлд 2 төхөөрөмж холбох боломжтой. Шинэ төхөөрөмж нэмэхийн тулд нэгийг устгана уу.");
const QString kInvalidReply = QStringLiteral("Серверээс буруу хариу ирлээ");
const QString kUnauthorized = QStringLiteral("Нэвтрэх эрх буруу эсвэл хугацаа дууссан байна");
const QString kForbidden = QStringLiteral("Энэ үйлдлийг хийх эрхгүй байна");
// Expected for an unknown text with a 5xx status. It is longer than the table's text for "hash
// failed", so the two outcomes can be told apart.
const QString kServerError = QStringLiteral("Серверийн алдаа гарлаа. Дараа дахин оролдоно уу.");
const QString kAlreadyRegistered = QStringLiteral("Энэ имэйл хаяг аль хэдийн бүртгэлтэй байна");
const std::optional<int> kNone;
} // namespace

class TestApiMessages : public QObject
{
    Q_OBJECT

private slots:
    void wholeTable_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        // Keys are written in lower case without outer blanks. Each also names its row, so a
        // failure shows which key broke; keep them distinct.
        const std::pair<const char *, const char *> table[] = {
                {"email already registered", "Энэ имэйл хаяг аль хэдийн бүртгэлтэй байна"},
                {"invalid email or password", "Имэйл эсвэл нууц үг буруу байна"},
                {"email required, password min 8 chars", "Имэйл оруулна уу, нууц үг хамгийн багадаа 8 тэмдэгт байх ёстой"},
                {"email required", "Имэйл хаягаа оруулна уу"},
                {"invalid json", "Буруу хүсэлт илгээгдлээ"},
                {"invalid or expired reset link", "Сэргээх холбоос хүчинтэй биш эсвэл хугацаа дууссан байна"},
                {"token and password (min 8 chars) required", "Баталгаажуулах код оруулаагүй эсвэл нууц үг хэт богино байна"},
                {"missing bearer token", "Нэвтрэх эрх шаардлагатай"},
                {"invalid token", "Нэвтрэх эрх хүчинтэй биш байна"},
                {"device limit reached", "Төхөөрөмжийн хязгаарт хүрсэн байна"},
                {"x-device-id header required", "Төхөөрөмжийн мэдээлэл дутуу байна"},
                {"subscription required", "Идэвхтэй захиалга шаардлагатай"},
                {"no servers available", "Боломжтой сервер байхгүй байна"},
                {"server is offline", "Сервер түр унтарсан байна"},
                {"unknown server_id", "Сервер олдсонгүй"},
                {"device not found", "Төхөөрөмж олдсонгүй"},
                {"request failed", "Хүсэлт амжилтгүй боллоо"},
                {"hash failed", "Серверийн алдаа гарлаа"},
                {"token failed", "Серверийн алдаа гарлаа"},
                {"store failed", "Серверийн алдаа гарлаа"},
                {"valid email required", "Зөв имэйл хаяг оруулна уу"},
                {"please wait before requesting another code", "Код дахин илгээхийн өмнө түр хүлээнэ үү"},
                {"email and 6-digit code required", "Имэйл болон 6 оронтой кодыг оруулна уу"},
                {"invalid or expired code", "Код буруу эсвэл хугацаа дууссан байна"},
                {"invalid or expired signup session", "Бүртгэлийн хугацаа дууссан. Дахин бүртгүүлнэ үү"},
                {"signup token and password (min 8 chars) required", "Нууц үг хамгийн багадаа 8 тэмдэгт байх ёстой"},
                {"passwords do not match", "Нууц үг таарахгүй байна"},
        };
        for (const auto &[key, text] : table)
            QTest::newRow(key) << QString::fromUtf8(key) << QString::fromUtf8(text);
    }

    // For a text outside the table, 401 would give kUnauthorized and 500 kServerError, so running
    // each key with both, and with no status, shows that the status has no say once a key matches.
    void wholeTable()
    {
        QFETCH(QString, key);
        QFETCH(QString, text);
        // Exact keys win over every status rule.
        for (std::optional<int> status : {kNone, std::optional<int>(401), std::optional<int>(500)})
            QCOMPARE(localizeApiMessage(key, status), text);
    }

    void rulesInOrder_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<std::optional<int>>("status");
        QTest::addColumn<QString>("expected");

        // Case and outer blanks are ignored when looking for a key; without that, this text would
        // fall through to a later rule.
        QTest::newRow("key 2 in other case and blanks beats 401")
                << "  Invalid Email OR Password \n" << std::optional<int>(401)
                << "Имэйл эсвэл нууц үг буруу байна";
        // The text also contains "device limit", so a phrase check made before the exact lookup
        // would return kTwoDevices here.
        QTest::newRow("exact key 10 is not the two-device text")
                << "device limit reached" << std::optional<int>(403) << "Төхөөрөмжийн хязгаарт хүрсэн байна";
        QTest::newRow("longer text with device limit") << "Device limit exceeded for account"
                                                       << std::optional<int>(403) << kTwoDevices;
        // Holds no "device limit", so this wording has to be recognised by itself.
        QTest::newRow("at most 2 devices") << "you may use at most 2 devices" << kNone << kTwoDevices;
        QTest::newRow("contains email already registered")
                << "error: email already registered here" << std::optional<int>(400) << kAlreadyRegistered;
        // The phrase is found inside a longer text and still beats the 500, which alone would give
        // kServerError.
        QTest::newRow("contains invalid email or password")
                << "login: invalid email or password!" << std::optional<int>(500)
                << "Имэйл эсвэл нууц үг буруу байна";
        QTest::newRow("subscription whatever the status") << "Your subscription has expired"
                                                          << std::optional<int>(500)
                                                          << "Идэвхтэй захиалга шаардлагатай";
        // Both phrases occur, so this row fixes their order: swapping the two checks would give
        // the subscription text.
        QTest::newRow("device limit before subscription") << "device limit of subscription"
                                                          << kNone << kTwoDevices;
        // The 502 is only part of the text and no status is passed, so the phrase decides and not
        // the 5xx rule.
        QTest::newRow("undecodable reply") << "Invalid server response (502)" << kNone << kInvalidReply;
        QTest::newRow("reset link") << "This reset link was used" << std::optional<int>(410)
                                    << "Сэргээх холбоос хүчинтэй биш эсвэл хугацаа дууссан байна";
        // Matches the table key "request failed" once case is ignored, so 503 does not turn it
        // into kServerError.
        QTest::newRow("request failed whatever the status") << "Request failed" << std::optional<int>(503)
                                                            << "Хүсэлт амжилтгүй боллоо";
        QTest::newRow("unknown 401") << "Token Revoked" << std::optional<int>(401) << kUnauthorized;
        // A 409 is read as an address already registered, whatever the unknown text says.
        QTest::newRow("unknown 409") << "conflict" << std::optional<int>(409) << kAlreadyRegistered;
        QTest::newRow("unknown 403") << "nope" << std::optional<int>(403) << kForbidden;
        // Trimming and lower-casing serve the matching only: a message no rule claims comes back
        // with its blanks and capitals intact.
        QTest::newRow("unknown 404 unchanged") << "  No Such Thing " << std::optional<int>(404)
                                               << "  No Such Thing ";
        QTest::newRow("unknown without status unchanged") << "Something Odd" << kNone << "Something Odd";
        // Just under the 5xx range, so the server error rule must not start before 500.
        QTest::newRow("unknown 499 unchanged") << "Client Closed" << std::optional<int>(499) << "Client Closed";
        QTest::newRow("unknown 500") << "boom" << std::optional<int>(500) << kServerError;
        QTest::newRow("unknown 502") << "Bad Gateway" << std::optional<int>(502) << kServerError;
        // An empty text stays empty under a status that has no rule.
        QTest::newRow("empty 400") << "" << std::optional<int>(400) << "";
        // As a regular expression the dot would match the blank in "device limit"; the other way
        // round, this text must not match either.
        QTest::newRow("substring is plain, not a pattern") << "device.limit" << kNone << "device.limit";
    }

    void rulesInOrder()
    {
        QFETCH(QString, message);
        QFETCH(std::optional<int>, status);
        QFETCH(QString, expected);
        QCOMPARE(localizeApiMessage(message, status), expected);
    }
};

QTEST_GUILESS_MAIN(TestApiMessages)
#include "tst_api_messages.moc"
