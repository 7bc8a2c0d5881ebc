#pragma once

#include <QObject>

namespace tirvo {

// A one-time signal: the first release() fires `released`, later ones do nothing. Lets a
// coroutine wait for whichever of several things happens first.
class Latch : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    bool isReleased() const { return m_released; }
    void release()
    {
        if (m_released)
            return;
        m_released = true;
        emit released();
    }

signals:
    void released();

private:
    bool m_released = false;
};

} // namespace tirvo
