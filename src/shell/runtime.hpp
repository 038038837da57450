#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::shell {

// A pool of threads that grows on demand up to a limit and keeps idle threads for reuse.
class ThreadPool {
  public:
    explicit ThreadPool(std::size_t max_threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void submit(std::function<void()> job);

  private:
    void worker();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    std::size_t m_max_threads;
    std::size_t m_idle = 0;
    bool m_stopping = false;
};

// Worker threads for tasks, and a separate pool for jobs that block.
class Runtime {
  public:
    Runtime();
    void spawn(std::function<void()> task) { m_workers.submit(std::move(task)); }
    void spawn_blocking(std::function<void()> job) { m_blocking.submit(std::move(job)); }

  private:
    ThreadPool m_workers;
    ThreadPool m_blocking;
};

} // namespace velmora::shell
