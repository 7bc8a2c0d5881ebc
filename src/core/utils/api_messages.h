#pragma once

#include <QString>

#include <optional>

namespace tirvo {

// Turns the backend's English error text, with the reply's HTTP status where there is
// one, into the text the user reads. Unknown texts below status 500 come back unchanged.
QString localizeApiMessage(const QString &message, std::optional<int> status);

} // namespace tirvo
