#include "tunneld/core/operation_lock.h"

#include <QCoro/QCoroFuture>

#include <algorithm>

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

void OperationLock::Place::withdraw()
{
    if (const std::shared_ptr<Waiter> waiter = m_waiter.lock(); waiter && m_lock)
        m_lock->withdraw(waiter);
}

OperationLock::~OperationLock()
{
    for (const auto &waiter : m_waiters)
        waiter->turn.finish();
}

void OperationLock::handOver()
{
    // Handed straight to the next waiter, so that nobody who comes later slips in between;
    // the waiter resumes from the event loop, never inside a holder's own clean-up.
    while (!m_waiters.empty()) {
        std::shared_ptr<Waiter> next = std::move(m_waiters.front());
        m_waiters.pop_front();
        if (next.use_count() > 1) {
            next->turn.finish();
            return;
        }
    }
    m_held = false;
}

void OperationLock::withdraw(const std::shared_ptr<Waiter> &waiter)
{
    const auto at = std::find(m_waiters.begin(), m_waiters.end(), waiter);
    if (at == m_waiters.end())
        return; // its turn came already
    m_waiters.erase(at);
    waiter->withdrawn = true;
    waiter->turn.finish();
}

QCoro::Task<OperationLock::Hold> OperationLock::acquire(Turn turn, Place *place)
{
    if (!m_held) {
        m_held = true;
        co_return Hold(this);
    }
    QPointer<OperationLock> self(this);
    auto waiter = std::make_shared<Waiter>();
    waiter->next = turn == Turn::Next;
    waiter->turn.start();
    QFuture<void> future = waiter->turn.future();
    if (waiter->next) {
        const auto behind = std::find_if(m_waiters.begin(), m_waiters.end(), [](const auto &w) { return !w->next; });
        m_waiters.insert(behind, waiter);
    } else {
        m_waiters.push_back(waiter);
    }
    if (place) {
        place->m_waiter = waiter;
        place->m_lock = this;
    }
    co_await future;
    if (!self || waiter->withdrawn)
        co_return Hold(); // the lock has gone, or the place was given up: nothing is held
    co_return Hold(this);
}

} // namespace tirvo::tunneld
