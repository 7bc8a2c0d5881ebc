#pragma once

#include "protocol/helper_protocol.h"

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace tirvo {

// One line from the tunnel helper, as the client reads it. The helper runs as root, but a
// line is still outside input: whatever it holds is read without throwing, a field of the
// wrong type counting as absent, and a stage only from the names this client knows.
struct HelperMessage
{
    enum class Kind {
        Ignored, // no JSON object, or an event this client does not know
        Reply,   // the answer to the request with `id`
        Stage,   // the tunnel's stage changed
        Traffic, // the tunnel's current rates
        Refused, // the helper does not serve this user; the connection is about to close
    };

    Kind kind = Kind::Ignored;

    // Reply
    qint64 id = 0;
    bool ok = false;
    QString error;                   // the helper's reason when not ok
    bool accepted = false;           // a start's answer
    std::optional<TunnelStage> stage; // also an initialize answer's present stage
    // A probe's answer: milliseconds per host, none where the helper has no figure (or gave
    // something else than a number of at least 0).
    QList<std::optional<double>> roundTrips;
    // Stage: the kill switch holds traffic outside the tunnel back (false when not said).
    bool blocking = false;

    // Traffic: "downloadSpeed" and "uploadSpeed" as the helper gave them, a number as a
    // double and a text as a text (its reader decides what the text is worth); any other
    // value as its JSON text, a missing one left out.
    QVariantMap traffic;

    static HelperMessage read(QByteArrayView line);
};

} // namespace tirvo
