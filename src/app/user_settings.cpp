#include "app/user_settings.h"

#include "core/services/autostart.h"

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

void UserSettings::write(const char *key, const QVariant &value)
{
    m_store->setValue(QLatin1String(key), value);
    // Written now, not when the program ends: a crash or a killed session keeps the choice.
    m_store->sync();
}

bool UserSettings::killSwitch() const
{
    return m_store->value(QLatin1String(kKillSwitchKey), true).toBool();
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
    return m_store->value(QLatin1String(kConnectWhenStartedKey), false).toBool();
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
    const int order = m_store->value(QLatin1String(kServerOrderKey), 0).toInt();
    return order >= 0 && order < kServerOrders ? order : 0;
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
    bool ok = false;
    const qint64 id = m_store->value(QLatin1String(kLastServerKey)).toLongLong(&ok);
    return ok ? std::optional<qint64>(id) : std::nullopt;
}

void UserSettings::setLastServerId(qint64 id)
{
    if (lastServerId() != id)
        write(kLastServerKey, id);
}

} // namespace tirvo
