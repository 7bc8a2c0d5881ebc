/*
 * Sorts its own copy of the values and takes the middle: 9, 1, 5 gives 5, and 1, 4 gives 2.5.
 */
#include "common/icmp_echo.h"

#include <algorithm>

namespace tirvo::icmp {

std::optional<double> median(QList<double> values)
{
    if (values.isEmpty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace tirvo::icmp
