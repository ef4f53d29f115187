// Small helpers for session tests on the virtual instrument bus: a fresh bus per test, and
// waiting (bounded) for something the USB event thread does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "ivxsim.h"

namespace ivxtest {

// Counts events reported from another thread; wait() returns once the count reaches n,
// or false after the bound (a test that sees false has failed, not merely been slow).
class Events {
public:
    void hit()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count++;
        m_cv.notify_all();
    }
    bool wait(int n, int timeout_ms = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return m_count >= n; });
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

inline std::string instrument_log(int id)
{
    std::string text(ivxsim_log(id, nullptr, 0) + 1, '\0');
    ivxsim_log(id, &text[0], text.size());
    text.resize(text.size() - 1);
    return text;
}

} // namespace ivxtest
