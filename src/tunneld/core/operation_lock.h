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

    struct Waiter
    {
        QPromise<void> turn;
        bool next = false;      // asked to go ahead of those waiting in order
        bool withdrawn = false; // gave its place up before its turn came
    };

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

        // False for a waiter that resumed without the lock (withdrawn, or the lock has gone).
        explicit operator bool() const { return !m_lock.isNull(); }

    private:
        friend class OperationLock;
        explicit Hold(OperationLock *lock) : m_lock(lock) { }
        void giveBack();

        QPointer<OperationLock> m_lock;
    };

    // A waiter's place in the queue, which whoever keeps it may give up: the waiter then
    // resumes at once, holding nothing. Once its turn has come, giving it up changes nothing.
    class Place
    {
    public:
        void withdraw();

    private:
        friend class OperationLock;
        std::weak_ptr<Waiter> m_waiter;
        QPointer<OperationLock> m_lock;
    };

    enum class Turn {
        InOrder, // after everyone waiting
        Next,    // ahead of those waiting in order, after those that asked to go next before
    };

    using QObject::QObject;
    // Waiters still in the queue resume holding nothing.
    ~OperationLock() override;

    // Completes once the lock is this caller's. `place`, when given, is filled in before the
    // caller first waits, and stays valid for as long as the caller waits.
    QCoro::Task<Hold> acquire(Turn turn = Turn::InOrder, Place *place = nullptr);
    bool isHeld() const { return m_held; }

private:
    // The next waiter that still waits gets the lock, held on its behalf meanwhile.
    void handOver();
    void withdraw(const std::shared_ptr<Waiter> &waiter);

    bool m_held = false;
    // One a waiter, fulfilled when its turn comes. A waiter whose task went away leaves its
    // entry here alone, and is passed over.
    std::deque<std::shared_ptr<Waiter>> m_waiters;
};

} // namespace tirvo::tunneld
