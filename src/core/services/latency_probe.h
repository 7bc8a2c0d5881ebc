#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace tirvo {

// Measures how far servers are: the round trip to each host, in milliseconds.
class LatencyProbe
{
public:
    // Nothing could be measured this time (no way to send echoes, or asked too soon); the
    // figures already known stay as they are.
    class Unavailable : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    virtual ~LatencyProbe() = default;

    // `hosts`: names or addresses, as the server list gives them. One figure per host, in
    // order; none for a host that did not answer or cannot be measured. Raises Unavailable.
    virtual QCoro::Task<QList<std::optional<double>>> measure(QStringList hosts) = 0;

    // The most hosts one measure() takes as things stand; a longer list is measured a part
    // at a time.
    virtual qsizetype hostLimit() const = 0;
};

} // namespace tirvo
