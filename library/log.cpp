// The log sink through which every diagnostic line of the library passes: its level (from
// IVX_LOG, a client's choice, or the default of everything) and its receiver (a client's
// callback, or standard error as the library has always written it).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "internal.hpp"

namespace ivx {

namespace {

// -1 until the level is first needed; then IVX_LOG's level, or everything.
std::atomic<int> g_level{-1};
// Set once IVX_LOG or a client chose the level; set_default_log_level leaves it alone then.
std::atomic<bool> g_level_chosen{false};
// Guards the callback and serialises its calls; recursive, so a callback that changes the
// sink does not deadlock.
std::recursive_mutex g_sink_lock;
void (*g_callback)(int, const char*, void*) = nullptr;
void* g_user = nullptr;

int level_from_environment()
{
    static const struct {
        const char* name;
        int level;
    } names[] = {{"none", LOG_NONE},
                 {"error", LOG_ERROR},
                 {"warning", LOG_WARNING},
                 {"info", LOG_INFO},
                 {"debug", LOG_DEBUG}};
    const char* env = std::getenv("IVX_LOG");
    if (env)
        for (const auto& n : names)
            if (std::strcmp(env, n.name) == 0)
                return n.level;
    return -1;
}

int current_level()
{
    int level = g_level.load(std::memory_order_relaxed);
    if (level >= 0)
        return level;
    const int env = level_from_environment();
    int expected = -1;
    if (env >= 0) {
        if (g_level.compare_exchange_strong(expected, env))
            g_level_chosen.store(true);
    } else {
        g_level.compare_exchange_strong(expected, LOG_DEBUG);
    }
    return g_level.load();
}

} // namespace

void log_line(int level, const std::string& text)
{
    if (level > current_level())
        return;
    std::lock_guard<std::recursive_mutex> lock(g_sink_lock);
    if (g_callback)
        g_callback(level, text.c_str(), g_user);
    else
        write_line(std::cerr, text);
}

void set_log_sink(int level, void (*cb)(int, const char*, void*), void* user)
{
    std::lock_guard<std::recursive_mutex> lock(g_sink_lock);
    g_callback = cb;
    g_user = user;
    // IVX_LOG, when set, overrides the program's level, so a user can always see more.
    const int env = level_from_environment();
    if (env >= 0)
        level = env;
    g_level.store(level < LOG_NONE ? LOG_NONE : level > LOG_DEBUG ? LOG_DEBUG : level);
    g_level_chosen.store(true);
}

void set_default_log_level(int level)
{
    current_level();
    std::lock_guard<std::recursive_mutex> lock(g_sink_lock);
    if (!g_level_chosen.load())
        g_level.store(level);
}

} // namespace ivx
