#include "app/user_settings.h"

#include "core/services/autostart.h"

#include <limits>

namespace tirvo {

namespace {
constexpr auto kKillSwitchKey = "tunnel/killSwitch";
constexpr auto kStartWithDesktopKey = "start/withDesktop";
constexpr auto kConnectWhenStartedKey = "start/connect";
constexpr auto kServerOrderKey = "picker/order";
constexpr auto kLastServerKey = "start/lastServer";
constexpr int kServerOrders = 3;
} // namespace

UserSettings::UserSettings(std::unique_ptr<QSettings> store, std::unique_ptr<Autostart> autostart, QObject *parent)
    : QObject(parent),
      m_store(store ? std::move(store) : std::make_unique<QSettings>()),
      m_autostart(std::move(autostart))
{
}

UserSettings::~UserSettings() = default;

QString UserSettings::autostartFailedText()
{
    return QStringLiteral("Нэвтрэхэд эхлэх тохиргоог хадгалж чадсангүй.");
}

bool UserSettings::flag(const char *key, bool fallback) const
{
    const QVariant value = m_store->value(QLatin1String(key));
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // What QSettings writes for a bool in a text store; anything else (an empty value, "no",
    // "0", a damaged file) is no choice of the user's, and the setting keeps its default.
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == u"true")
            return true;
        if (text == u"false")
            return false;
    }
    return fallback;
}

std::optional<qint64> UserSettings::integer(const char *key, qint64 min, qint64 max) const
{
    const QVariant value = m_store->value(QLatin1String(key));
    std::optional<qint64> number;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        number = value.toLongLong();
        break;
    case QMetaType::ULongLong:
        if (value.toULongLong() <= quint64(std::numeric_limits<qint64>::max()))
            number = value.toLongLong();
        break;
    case QMetaType::QString: {
        // Decimal digits with an optional minus sign, nothing else: no blanks, no "+", no
        // fraction, no exponent, no other base.
        const QString text = value.toString();
        const qsizetype digits = text.startsWith(u'-') ? 1 : 0;
        bool ok = text.size() > digits;
        for (qsizetype i = digits; ok && i < text.size(); ++i)
            ok = text[i] >= u'0' && text[i] <= u'9';
        const qint64 parsed = ok ? text.toLongLong(&ok, 10) : 0;
        if (ok)
            number = parsed;
        break;
    }
    default:
        break;
    }
    if (number && (*number < min || *number > max))
        number.reset();
    return number;
}

void UserSettings::write(const char *key, const QVariant &value)
{
    m_store->setValue(QLatin1String(key), value);
    // Written now, not when the program ends: a crash or a killed session keeps the choice.
    m_store->sync();
}

bool UserSettings::killSwitch() const
{
    return flag(kKillSwitchKey, true);
}

void UserSettings::setKillSwitch(bool on)
{
    if (killSwitch() == on)
        return;
    write(kKillSwitchKey, on);
    emit killSwitchChanged();
}

bool UserSettings::startWithDesktop() const
{
    return m_autostart ? m_autostart->isEnabled() : false;
}

void UserSettings::setStartWithDesktop(bool on)
{
    if (!m_autostart || startWithDesktop() == on)
        return;
    try {
        m_autostart->setEnabled(on);
        write(kStartWithDesktopKey, on);
    } catch (const Autostart::Failure &) {
        emit failed(autostartFailedText());
    }
    // The switch shows what the entry now says, whether or not the change was made.
    emit startWithDesktopChanged();
}

bool UserSettings::connectWhenStarted() const
{
    return flag(kConnectWhenStartedKey, false);
}

void UserSettings::setConnectWhenStarted(bool on)
{
    if (connectWhenStarted() == on)
        return;
    write(kConnectWhenStartedKey, on);
    emit connectWhenStartedChanged();
}

int UserSettings::serverOrder() const
{
    return int(integer(kServerOrderKey, 0, kServerOrders - 1).value_or(0));
}

void UserSettings::setServerOrder(int order)
{
    if (order < 0 || order >= kServerOrders || serverOrder() == order)
        return;
    write(kServerOrderKey, order);
    emit serverOrderChanged();
}

std::optional<qint64> UserSettings::lastServerId() const
{
    return integer(kLastServerKey, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
}

void UserSettings::setLastServerId(qint64 id)
{
    if (lastServerId() != id)
        write(kLastServerKey, id);
}

} // namespace tirvo
