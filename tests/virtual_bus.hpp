// What the library's tests on the virtual bus share: reading an instrument's request log, and
// the smallest setup they start from (a clean bus with its pacing off before each test, and a
// session destroyed before the bus is cleaned again; fixtures add instruments themselves).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ivxsim.h"
#include "libivx.hpp"

namespace ivxtest {

inline std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The instrument's request log, one entry a line, in the order things happened.
inline std::vector<std::string> log_lines(int id)
{
    std::string text(ivxsim_log(id, nullptr, 0) + 1, '\0');
    ivxsim_log(id, &text[0], text.size());
    text.resize(text.find('\0'));
    return split_lines(text);
}

// The detach pattern examples/capture.cpp teaches: a device that leaves is taken out of the
// run set and released on the event thread; `then` runs afterwards (to count departures).
inline void release_departed(ivx::Session* s, std::function<void()> then = {})
{
    s->m_hotplug_detach_callback = [s, then](ivx::Device* d) {
        s->remove_device(d);
        s->destroy_available(d);
        if (then)
            then();
    };
}

class VirtualBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ivxsim_reset();
        ivxsim_set_speedup(0);
    }
    void TearDown() override
    {
        session.reset();
        ivxsim_reset();
    }

    std::unique_ptr<ivx::Session> session;
};

} // namespace ivxtest
