#pragma once

#include <stdexcept>

namespace tirvo {

// Whether the client starts with the user's desktop session (in the tray, window hidden).
class Autostart
{
public:
    // The entry could not be written or removed; the text says why (English, for the log).
    class Failure : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    virtual ~Autostart() = default;

    virtual bool isEnabled() const = 0;
    // Raises Failure.
    virtual void setEnabled(bool enabled) = 0;
};

} // namespace tirvo
