#include "platform/keychain_lock_check.h"

namespace tirvo {

// The Credential Store has no locked state of its own: "not found" there means not stored.
QCoro::Task<bool> keychainEntryMayBeLocked(QString, QString)
{
    co_return false;
}

} // namespace tirvo
