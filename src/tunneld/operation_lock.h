#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QPromise>

#include <deque>
#include <memory>

#include <utility>

namespace tirvo::tunneld {

// The helper changes the machine one operation at a time (a request, a clean-up, the
// recovery at start-up): each holds this lock from its first step to its last, and the others
// wait for it in turn.
class OperationLock : public QObject
{
    Q_OBJECT

public:
    // The lock, held for as long as this lives: it is given back when the holder's scope
    // ends, however it ends (a co_return, an exception, its frame destroyed), and only then.
    // Moved to a longer-lived place, it keeps the lock held there. One that outlives its lock
    // gives back nothing.
    class [[nodiscard]] Hold
    {
    public:
        Hold() = default;
        Hold(Hold &&other) noexcept : m_lock(std::exchange(other.m_lock, nullptr)) { }
        Hold &operator=(Hold &&other) noexcept;
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
        ~Hold() { giveBack(); }

    private:
        friend class OperationLock;
        explicit Hold(OperationLock *lock) : m_lock(lock) { }
        void giveBack();

        QPointer<OperationLock> m_lock;
    };

    using QObject::QObject;
    // Waiters still in the queue resume holding nothing.
    ~OperationLock() override;

    // Completes once the lock is this caller's: callers get it in the order they asked.
    QCoro::Task<Hold> acquire();
    bool isHeld() const { return m_held; }

private:
    // The next waiter that still waits gets the lock, held on its behalf meanwhile.
    void handOver();

    bool m_held = false;
    // One promise a waiter, fulfilled when its turn comes. A waiter whose task went away
    // leaves its promise here alone, and is passed over.
    std::deque<std::shared_ptr<QPromise<void>>> m_waiters;
};

} // namespace tirvo::tunneld
