#include "tunneld/operation_lock.h"

#include <QCoro/QCoroFuture>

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
    // The one place the lock is given back.
    if (OperationLock *lock = std::exchange(m_lock, nullptr))
        lock->handOver();
}

OperationLock::~OperationLock()
{
    for (const auto &waiter : m_waiters)
        waiter->finish();
}

void OperationLock::handOver()
{
    // Handed straight to the next waiter, so that nobody who comes later slips in between;
    // the waiter resumes from the event loop, never inside a holder's own clean-up.
    while (!m_waiters.empty()) {
        std::shared_ptr<QPromise<void>> next = std::move(m_waiters.front());
        m_waiters.pop_front();
        if (next.use_count() > 1) {
            next->finish();
            return;
        }
    }
    m_held = false;
}

QCoro::Task<OperationLock::Hold> OperationLock::acquire()
{
    if (!m_held) {
        m_held = true;
        co_return Hold(this);
    }
    QPointer<OperationLock> self(this);
    auto turn = std::make_shared<QPromise<void>>();
    turn->start();
    QFuture<void> future = turn->future();
    m_waiters.push_back(turn);
    co_await future;
    if (!self)
        co_return Hold(); // the lock has gone; nothing is held
    co_return Hold(this);
}

} // namespace tirvo::tunneld
