#include "app/user_settings.h"

namespace tirvo {

namespace {
constexpr auto kKillSwitchKey = "tunnel/killSwitch";
} // namespace

UserSettings::UserSettings(std::unique_ptr<QSettings> store, QObject *parent)
    : QObject(parent), m_store(store ? std::move(store) : std::make_unique<QSettings>())
{
}

UserSettings::~UserSettings() = default;

bool UserSettings::killSwitch() const
{
    return m_store->value(QLatin1String(kKillSwitchKey), true).toBool();
}

void UserSettings::setKillSwitch(bool on)
{
    if (killSwitch() == on)
        return;
    m_store->setValue(QLatin1String(kKillSwitchKey), on);
    // Written now, not when the program ends: a crash or a killed session keeps the choice.
    m_store->sync();
    emit killSwitchChanged();
}

} // namespace tirvo
