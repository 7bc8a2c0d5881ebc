#pragma once

#include "core/utils/errors.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace tirvo {

// The per-user store of text values by text key, encrypted at rest. The session, the device
// identifier and the tunnel configuration live here between runs.
class SecureStore
{
public:
    virtual ~SecureStore() = default;

    // The value, or nothing when the key is not stored.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // Deleting a key that is not stored succeeds.
    virtual QCoro::Task<> remove(QString key) = 0;
};

// The store could not be read or written. Never answered by falling back to plain files.
class SecureStoreError : public Error
{
public:
    explicit SecureStoreError(QString message) : m_message(std::move(message)) { }
    const QString &message() const { return m_message; }
    QString text() const override { return QStringLiteral("Secure store: ") + m_message; }

private:
    QString m_message;
};

} // namespace tirvo
