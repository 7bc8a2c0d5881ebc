#include "platform/keychain_lock_check.h"

#include "core/services/secure_store.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroDBusPendingReply>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace tirvo {

namespace {

const QString kSecretsService = QStringLiteral("org.freedesktop.secrets");
const QString kSecretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");

using Attributes = QMap<QString, QString>;

[[noreturn]] void fail(const QDBusError &error)
{
    throw SecureStoreError(QStringLiteral("could not ask the Secret Service: %1").arg(error.message()));
}

} // namespace

QCoro::Task<bool> keychainEntryMayBeLocked(QString service, QString key)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return false;
    qDBusRegisterMetaType<Attributes>();

    // The three questions that do not depend on each other go out together: one round trip
    // rather than three on a start-up that finds nothing stored.
    QDBusMessage owner = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    owner << kSecretsService;
    // An entry of ours in a locked collection: QtKeychain stores "server" = service name
    // and "user" = key.
    QDBusMessage search = QDBusMessage::createMethodCall(kSecretsService, kSecretsPath, kServiceInterface,
                                                        QStringLiteral("SearchItems"));
    search << QVariant::fromValue(Attributes{{QStringLiteral("server"), service}, {QStringLiteral("user"), key}});
    // A locked default collection: where our entries live, and entries of a locked
    // collection may not be searchable at all.
    QDBusMessage alias = QDBusMessage::createMethodCall(kSecretsService, kSecretsPath, kServiceInterface,
                                                       QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    // Asked of a Secret Service that runs, never one started for the asking.
    search.setAutoStartService(false);
    alias.setAutoStartService(false);
    const QDBusPendingCall ownerCall = bus.asyncCall(owner);
    const QDBusPendingCall searchCall = bus.asyncCall(search);
    const QDBusPendingCall aliasCall = bus.asyncCall(alias);

    // Without a Secret Service QtKeychain spoke to another keychain, whose answer stands.
    QDBusPendingReply<bool> registered = co_await ownerCall;
    if (registered.isError() || !registered.value())
        co_return false;
    QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> found = co_await searchCall;
    if (found.isError())
        fail(found.error());
    if (!found.argumentAt<1>().isEmpty())
        co_return true;
    QDBusPendingReply<QDBusObjectPath> collection = co_await aliasCall;
    if (collection.isError())
        fail(collection.error());
    const QString path = collection.value().path();
    if (path.isEmpty() || path == u"/")
        co_return false;
    QDBusMessage get = QDBusMessage::createMethodCall(kSecretsService, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("Get"));
    get << kCollectionInterface << QStringLiteral("Locked");
    QDBusPendingReply<QDBusVariant> locked = co_await bus.asyncCall(get);
    if (locked.isError())
        fail(locked.error());
    co_return locked.value().variant().toBool();
}

} // namespace tirvo
