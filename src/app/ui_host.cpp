/*
 * Puts typed questions on top of the one untyped `ask`: arguments go into a property map, the
 * coroutine waits for the dialog to close, and the QVariant that comes back is narrowed to an
 * enum, a bool or an id. An answer that is missing or out of range becomes the choice that does
 * nothing. The settings sheet also keeps a shared flag, so that a second request doesn't open
 * another.
 */
#include "app/ui_host.h"

#include <QAbstractItemModel>

namespace tirvo {

namespace {

// An answer of the enum `E`, within its values; `fallback` for anything else.
template<typename E>
E choiceOf(const QVariant &answer, E first, E last, E fallback)
{
    // An invalid QVariant leaves `ok` false, so a dialog closed without an answer takes the
    // fallback just as an out-of-range number does.
    bool ok = false;
    const int value = answer.toInt(&ok);
    return ok && value >= int(first) && value <= int(last) ? E(value) : fallback;
}

} // namespace

QCoro::Task<UiHost::SubscriptionChoice> UiHost::askSubscriptionRequired()
{
    const QVariant answer = co_await ask(dialogs::Kind::SubscriptionDialog, QVariantMap());
    co_return choiceOf(answer, SubscriptionChoice::Close, SubscriptionChoice::Subscribe, SubscriptionChoice::Close);
}

QCoro::Task<std::optional<qint64>> UiHost::pickServer(QAbstractItemModel *servers)
{
    QVariantMap properties;
    properties.insert(QStringLiteral("servers"), QVariant::fromValue<QObject *>(servers));
    const QVariant answer = co_await ask(dialogs::Kind::ServerPickerSheet, std::move(properties));
    // `ok` tells a server whose id is 0 from no answer, which also converts to 0.
    bool ok = false;
    const qint64 id = answer.toLongLong(&ok);
    co_return ok ? std::optional(id) : std::nullopt;
}

QCoro::Task<UiHost::MenuChoice> UiHost::showMenu(QString email, bool actionsEnabled, bool hasSettings)
{
    QVariantMap properties;
    properties.insert(QStringLiteral("email"), email);
    properties.insert(QStringLiteral("actionsEnabled"), actionsEnabled);
    properties.insert(QStringLiteral("hasSettings"), hasSettings);
    const QVariant answer = co_await ask(dialogs::Kind::MenuSheet, std::move(properties));
    const MenuChoice choice = choiceOf(answer, MenuChoice::Dismissed, MenuChoice::Settings, MenuChoice::Dismissed);
    // Settings is judged by `hasSettings` alone, before the inert check: with actionsEnabled false
    // it still comes through, while the other entries turn into Dismissed.
    if (choice == MenuChoice::Settings)
        co_return hasSettings ? choice : MenuChoice::Dismissed;
    co_return actionsEnabled ? choice : MenuChoice::Dismissed;
}

QCoro::Task<> UiHost::showSettings(QObject *settings)
{
    // The coroutine holds its own reference, so clearing the flag after the wait touches no member
    // of a host that may be gone.
    const std::shared_ptr<bool> open = m_settingsOpen;
    if (*open)
        co_return;
    *open = true;
    QVariantMap properties;
    properties.insert(QStringLiteral("settings"), QVariant::fromValue(settings));
    co_await ask(dialogs::Kind::SettingsSheet, std::move(properties));
    *open = false;
}

QCoro::Task<> UiHost::showDevicesSheet(QObject *sheet)
{
    QVariantMap properties;
    properties.insert(QStringLiteral("controller"), QVariant::fromValue(sheet));
    co_await ask(dialogs::Kind::DevicesSheet, std::move(properties));
}

QCoro::Task<bool> UiHost::confirmDeviceRemoval(QString deviceName)
{
    QVariantMap properties;
    properties.insert(QStringLiteral("question"), removalQuestion(deviceName));
    const QVariant answer = co_await ask(dialogs::Kind::ConfirmRemovalDialog, std::move(properties));
    // No answer converts to false, so nothing is removed without a clear yes.
    co_return answer.toBool();
}

QCoro::Task<bool> UiHost::askDeviceLimit()
{
    const QVariant answer = co_await ask(dialogs::Kind::DeviceLimitDialog, QVariantMap());
    co_return answer.toBool();
}

QCoro::Task<UiHost::QuitChoice> UiHost::askQuitWhileConnected()
{
    const QVariant answer = co_await ask(dialogs::Kind::QuitDialog, QVariantMap());
    co_return choiceOf(answer, QuitChoice::Cancel, QuitChoice::QuitKeepingTunnel, QuitChoice::Cancel);
}

QString UiHost::removalQuestion(const QString &deviceName)
{
    return deviceName + QStringLiteral(" устгах уу?");
}

} // namespace tirvo
