/*
 * Runs queued jobs on pools of threads: submitting adds a job under the mutex, and workers take
 * jobs in order of arrival.
 */
#include "shell/runtime.hpp"

#include "shell/guard.hpp"

#include <algorithm>

namespace velmora::shell {

ThreadPool::ThreadPool(std::size_t max_threads)
    : m_max_threads(std::max<std::size_t>(1, max_threads)) {}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& thread : m_threads)
        thread.join();
}

void ThreadPool::submit(std::function<void()> job) {
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
    if (m_idle == 0 && m_threads.size() < m_max_threads)
        m_threads.emplace_back([this] { worker(); });
    else
        m_wake.notify_one();
}

void ThreadPool::worker() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        --m_idle;
        // Stopping alone does not end a worker: jobs queued before destruction still run, and only
        // then can join return.
        if (m_jobs.empty())
            return;
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // The job runs unlocked, so it may submit more jobs without deadlocking.
        lock.unlock();
        guarded("task", job);
        lock.lock();
    }
}

// With 8 hardware threads this allows 16 workers; when the count is unknown (0), 4.
Runtime::Runtime()
    : m_workers(std::max(4u, 2 * std::thread::hardware_concurrency())), m_blocking(64) {}

} // namespace velmora::shell
