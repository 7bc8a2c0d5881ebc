/*
 * Passes nft command text to libnftables inside this process and reduces the outcome to a bool
 * with optional strings. The table helpers only build command text for run, and each call makes
 * and frees its own context.
 */
#include "tunneld/linux/nftables.h"

#include <nftables/libnftables.h>

#include <memory>

namespace tirvo::tunneld::nftables {

bool run(const QString &commands, QString *error, QString *output)
{
    const std::unique_ptr<nft_ctx, void (*)(nft_ctx *)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
    if (!ctx) {
        if (error)
            *error = QStringLiteral("nftables is not available");
        return false;
    }
    // Kept, not printed: the helper's journal gets what the caller makes of it.
    nft_ctx_buffer_output(ctx.get());
    nft_ctx_buffer_error(ctx.get());
    const QByteArray text = commands.toUtf8();
    const bool ok = nft_run_cmd_from_buffer(ctx.get(), text.constData()) == 0;
    // Only the first line is kept, cut to 200 characters; on success the caller's error string
    // stays untouched.
    if (!ok && error)
        *error = QString::fromUtf8(nft_ctx_get_error_buffer(ctx.get())).trimmed().section(u'\n', 0, 0).left(200);
    if (ok && output)
        *output = QString::fromUtf8(nft_ctx_get_output_buffer(ctx.get()));
    return ok;
}

bool hasTable(const QString &table)
{
    // Listing a missing table is an error, so any other failure of run also reads as "not there".
    return run(QStringLiteral("list table %1\n").arg(table));
}

bool deleteTable(const QString &table)
{
    return run(QStringLiteral("add table %1\ndelete table %1\n").arg(table));
}

} // namespace tirvo::tunneld::nftables
