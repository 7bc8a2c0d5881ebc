#include "tunneld/operation_lock.h"

#include <QCoro/QCoroSignal>

namespace tirvo::tunneld {

OperationLock::Hold &OperationLock::Hold::operator=(Hold &&other) noexcept
{
    if (this != &other) {
        giveBack();
        m_lock = std::exchange(other.m_lock, nullptr);
    }
    return *this;
}

void OperationLock::Hold::giveBack()
{
    // The one place the lock is given back. Waiters resume from the event loop, never
    // inside a holder's own clean-up.
    if (OperationLock *lock = std::exchange(m_lock, nullptr)) {
        lock->m_held = false;
        emit lock->released();
    }
}

QCoro::Task<OperationLock::Hold> OperationLock::acquire()
{
    QPointer<OperationLock> self(this);
    while (m_held) {
        co_await qCoro(this, &OperationLock::released);
        if (!self)
            co_return Hold();
    }
    m_held = true;
    co_return Hold(this);
}

} // namespace tirvo::tunneld
