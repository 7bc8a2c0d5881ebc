#pragma once

#include "core/services/secure_store.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace tirvo {

// A secure store over another whose entries hold at most `maxBytes` of UTF-8 (Windows'
// Credential Store takes 2,560 bytes a credential; a tunnel's configuration after the route
// split can be larger). A value that fits is stored as it is, so entries written before stay
// readable. A longer one is stored in parts under "<key>#<generation>.<n>", and the key
// itself holds their index: the count, the generation and the whole value's SHA-256. A write
// puts the new parts in place before the index that names them, and removes the old ones
// after it, so an interrupted write leaves the old value whole; parts that do not add up to
// their index are a failed read, never a value.
class PartedSecureStore final : public SecureStore
{
public:
    PartedSecureStore(std::unique_ptr<SecureStore> inner, qsizetype maxBytes);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    static constexpr qsizetype kCredentialStoreBytes = 2560;
    // What the key holds in place of a value stored in parts; no value stored whole starts so.
    static constexpr auto kIndexMark = "\x01tirvo-parts:";

private:
    struct Index
    {
        int count = 0;
        QString generation;
        QByteArray sha256; // hex
    };
    static std::optional<Index> indexOf(const QString &stored);
    static QString partKey(const QString &key, const QString &generation, int n);

    // Shared with the coroutines under way, which keep what they work on.
    std::shared_ptr<SecureStore> m_inner;
    qsizetype m_maxBytes;
};

} // namespace tirvo
