#pragma once

#include <QObject>

#include <memory>

namespace tirvo {

// Owns a QObject and releases it with deleteLater(). Coroutines resume from inside signal
// emissions, so an object whose signal woke the coroutine must not be deleted on the spot.
struct DeleteLater
{
    void operator()(QObject *object) const
    {
        if (object)
            object->deleteLater();
    }
};

template<typename T>
using LaterPtr = std::unique_ptr<T, DeleteLater>;

} // namespace tirvo
