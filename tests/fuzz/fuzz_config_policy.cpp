// The helper's ConfigPolicy::check on any text: a PolicyError, or a canonical text that checks
// again to itself and whose TunnelPlan hands `wg setconf` only keys it takes.
#include "fuzz_support.h"
#include "tunneld/core/config_policy.h"
#include "tunneld/core/tunnel_plan.h"

using namespace tirvo::tunneld;

namespace {

bool isWgSetconfLine(const QString &line)
{
    static const char *const kKeys[] = {"PrivateKey", "ListenPort", "PublicKey", "PresharedKey",
                                        "Endpoint", "AllowedIPs", "PersistentKeepalive"};
    if (line == u"[Interface]" || line == u"[Peer]")
        return true;
    for (const char *key : kKeys) {
        if (line.startsWith(QLatin1String(key) + QStringLiteral(" = ")))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TunnelPlan checked;
    try {
        checked = ConfigPolicy::check(fuzz::utf8(data, size));
    } catch (const PolicyError &e) {
        FUZZ_CHECK(!e.message().isEmpty());
        return 0;
    }
    const TunnelPlan again = ConfigPolicy::check(checked.text());
    FUZZ_CHECK(again.text() == checked.text());
    FUZZ_CHECK(again.firstPeerPublicKey() == checked.firstPeerPublicKey());
    FUZZ_CHECK(again.hasPersistentKeepalive() == checked.hasPersistentKeepalive());

    const TunnelPlan &plan = checked;
    for (const QString &line : plan.wgConfig().split(u'\n', Qt::SkipEmptyParts))
        FUZZ_CHECK(isWgSetconfLine(line));
    return 0;
}
