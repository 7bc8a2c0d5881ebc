#pragma once

#include "core/services/secure_store.h"

namespace tirvo {

// The secure store on the operating system's keychain through QtKeychain (Secret Service on
// Linux, the Credential Store on Windows): one entry per key under one service name. With
// no keychain available every call fails; nothing is ever written to a plain file instead.
class KeychainSecureStore final : public SecureStore
{
public:
    explicit KeychainSecureStore(QString serviceName = QStringLiteral("TIRVO VPN"));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString m_service;
};

} // namespace tirvo
