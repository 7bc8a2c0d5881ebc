/*
 * Supplies the device's id and name, caching each after its first successful use. The id comes
 * from the store, or is generated and written there. The name is derived from DeviceInfoSource,
 * reduced to printable ASCII and never stored.
 */
#include "core/services/device_service.h"

#include "core/services/device_info_source.h"
#include "core/services/secure_store.h"

#include <QRandomGenerator>
#include <QUuid>

namespace tirvo {

DeviceService::DeviceService(SecureStore *store, const DeviceInfoSource *deviceInfo, QObject *parent)
    : QObject(parent), m_store(store), m_deviceInfo(deviceInfo)
{
}

QString DeviceService::newDeviceId()
{
    std::array<quint32, 4> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    QByteArray bytes(reinterpret_cast<const char *>(words.data()), 16);
    // Fixed bits replace random ones, here 0xAB becomes 0x4B and below 0xFF becomes 0xBF, which
    // leaves 122 random bits.
    bytes[6] = char((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = char((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces).toLower();
}

QCoro::Task<QString> DeviceService::deviceId()
{
    // A copy: QCoro moves whatever co_return names, and that would empty the cache.
    if (m_id)
        co_return QString(*m_id);
    std::optional<QString> id = co_await m_store->read(QString::fromLatin1(kDeviceIdKey));
    // An empty entry counts as missing and is overwritten.
    if (!id || id->isEmpty()) {
        id = newDeviceId();
        co_await m_store->write(QString::fromLatin1(kDeviceIdKey), *id);
    }
    // Set only after the write, so if that throws, nothing is cached and the next call asks the
    // store again.
    m_id = id;
    co_return *id;
}

QCoro::Task<QString> DeviceService::deviceName()
{
    if (m_name)
        co_return QString(*m_name);
    QString name;
    try {
        name = m_deviceInfo->fullyQualifiedName();
    } catch (...) {
        name = QStringLiteral("Mobile device");
    }
    if (name.isEmpty())
        name = QStringLiteral("Mobile device");
    // A name without any printable ASCII comes back empty, hence the second fallback.
    name = sanitizeForHttpHeader(name);
    if (name.isEmpty())
        name = QStringLiteral("Windows PC");
    m_name = name;
    co_return name;
}

QString DeviceService::sanitizeForHttpHeader(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        // Typographic quotes and dashes are mapped first, or the ASCII filter below would drop
        // them: "Lab’s PC" becomes "Lab's PC".
        switch (c.unicode()) {
        case u'\u2019':
        case u'\u2018':
            c = u'\'';
            break;
        case u'\u201C':
        case u'\u201D':
            c = u'"';
            break;
        case u'\u2013':
        case u'\u2014':
            c = u'-';
            break;
        default:
            break;
        }
        // Control characters go as well, so no line break can reach a header value.
        if (c.unicode() >= 0x20 && c.unicode() <= 0x7E)
            out.append(c);
    }
    // Only blanks can be left at the ends; every other white space is already gone.
    return out.trimmed();
}

} // namespace tirvo
