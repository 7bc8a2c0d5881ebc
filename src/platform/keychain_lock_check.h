#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace tirvo {

// Whether the keychain may hold the entry `key` of `service` where it cannot be read right
// now: on Linux, a locked Secret Service collection (the default one, or one holding a
// matching entry), where QtKeychain answers "entry not found" when the unlock prompt fails
// or is dismissed. Raises SecureStoreError when the keychain cannot be asked.
QCoro::Task<bool> keychainEntryMayBeLocked(QString service, QString key);

} // namespace tirvo
