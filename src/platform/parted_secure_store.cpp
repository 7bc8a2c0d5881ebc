/*
 * Splits a value too long for one entry of the inner store into parts and joins them again on
 * reading. Reading, writing and removing each start from what the key itself holds, and indexOf()
 * tells whether that is a whole value or an index. Parts go under a fresh generation, so the ones
 * a standing index names are not overwritten. Each coroutine holds its own pointer to the inner
 * store while it waits.
 */
#include "platform/parted_secure_store.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace tirvo {

namespace {

// `text`'s UTF-8 cut into pieces of at most `maxBytes`, never inside a character.
QStringList piecesOf(const QString &text, qsizetype maxBytes)
{
    QStringList pieces;
    QString piece;
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size();) {
        // A surrogate pair is one character, four bytes.
        const qsizetype width = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString character = text.mid(i, width);
        const qsizetype size = character.toUtf8().size();
        // With a limit of 64, 63 bytes of ASCII followed by a two-byte letter make 65, so the
        // piece closes at 63 and the letter opens the next. The check for an empty piece keeps a
        // blank one from being added.
        if (bytes + size > maxBytes && !piece.isEmpty()) {
            pieces.append(piece);
            piece.clear();
            bytes = 0;
        }
        piece += character;
        bytes += size;
        i += width;
    }
    if (!piece.isEmpty())
        pieces.append(piece);
    return pieces;
}

QByteArray sha256Of(const QString &text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex();
}

} // namespace

// A limit below 64 is raised to 64, so any single character fits in a piece.
PartedSecureStore::PartedSecureStore(std::unique_ptr<SecureStore> inner, qsizetype maxBytes)
    : m_inner(std::move(inner)), m_maxBytes(std::max<qsizetype>(maxBytes, 64))
{
}

QString PartedSecureStore::partKey(const QString &key, const QString &generation, int n)
{
    return key + u'#' + generation + u'.' + QString::number(n);
}

// Three outcomes: nothing for a value stored whole, an index for a well-formed one, and an
// exception for text that has the mark but does not parse.
std::optional<PartedSecureStore::Index> PartedSecureStore::indexOf(const QString &stored)
{
    const QString mark = QString::fromLatin1(kIndexMark);
    if (!stored.startsWith(mark))
        return std::nullopt;
    const QStringList fields = stored.mid(mark.size()).split(u':');
    Index index;
    bool ok = false;
    index.count = fields.value(0).toInt(&ok);
    index.generation = fields.value(1);
    index.sha256 = fields.value(2).toLatin1();
    // value() gives an empty string for an absent field, so the number of fields can be checked
    // this late. The upper bound keeps a damaged count from driving the loops over parts.
    if (fields.size() != 3 || !ok || index.count < 1 || index.count > 10000 || index.generation.isEmpty()
        || index.sha256.size() != 64)
        throw SecureStoreError(QStringLiteral("a value's index of parts is damaged"));
    return index;
}

QCoro::Task<std::optional<QString>> PartedSecureStore::read(QString key)
{
    // Nothing of this object is touched once a read is waited for.
    const std::shared_ptr<SecureStore> inner = m_inner;
    const std::optional<QString> stored = co_await inner->read(key);
    if (!stored)
        co_return std::nullopt;
    const std::optional<Index> index = indexOf(*stored);
    if (!index)
        co_return stored;
    QString value;
    for (int n = 0; n < index->count; ++n) {
        const std::optional<QString> part = co_await inner->read(partKey(key, index->generation, n));
        if (!part)
            throw SecureStoreError(QStringLiteral("could not read \"%1\": a part of it is missing").arg(key));
        value += *part;
    }
    if (sha256Of(value) != index->sha256)
        throw SecureStoreError(QStringLiteral("could not read \"%1\": its parts do not add up").arg(key));
    co_return value;
}

QCoro::Task<> PartedSecureStore::write(QString key, QString value)
{
    const std::shared_ptr<SecureStore> inner = m_inner;
    const qsizetype maxBytes = m_maxBytes;
    // What stands now, so that its parts can go once the new value is in place.
    std::optional<Index> before;
    try {
        if (const std::optional<QString> stored = co_await inner->read(key))
            before = indexOf(*stored);
    } catch (const SecureStoreError &) {
        before.reset(); // a damaged index is simply written over
    }

    const QString mark = QString::fromLatin1(kIndexMark);
    // A short value that begins with the mark goes in parts too, or read() would take it for an
    // index.
    if (value.toUtf8().size() <= maxBytes && !value.startsWith(mark)) {
        co_await inner->write(key, value);
    } else {
        const QStringList pieces = piecesOf(value, maxBytes);
        QString generation;
        do {
            // Base 36 yields only digits and letters, so the generation cannot hold the colon that
            // indexOf() splits on.
            generation = QString::number(QRandomGenerator::global()->generate64(), 36);
        } while (before && generation == before->generation);
        for (int n = 0; n < pieces.size(); ++n)
            co_await inner->write(partKey(key, generation, n), pieces[n]);
        co_await inner->write(key, mark + QString::number(pieces.size()) + u':' + generation + u':'
                                             + QString::fromLatin1(sha256Of(value)));
    }
    if (before) {
        for (int n = 0; n < before->count; ++n)
            co_await inner->remove(partKey(key, before->generation, n));
    }
}

QCoro::Task<> PartedSecureStore::remove(QString key)
{
    const std::shared_ptr<SecureStore> inner = m_inner;
    std::optional<Index> index;
    try {
        if (const std::optional<QString> stored = co_await inner->read(key))
            index = indexOf(*stored);
    } catch (const SecureStoreError &) {
        index.reset();
    }
    // The key goes before its parts: if the removal stops halfway, no index is left naming parts
    // that are gone.
    co_await inner->remove(key);
    if (index) {
        for (int n = 0; n < index->count; ++n)
            co_await inner->remove(partKey(key, index->generation, n));
    }
}

} // namespace tirvo
