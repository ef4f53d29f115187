// Test fixture for the WREN driver on the virtual instrument bus: a fresh bus, WRENs added by
// description, a Session that finds them and puts them into the run set, and helpers that read the
// instruments' request logs and count completions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_wren.hpp"
#include "ivxsim.h"
#include "libivx.hpp"
#include "virtual_bus.hpp"

namespace wren_test {

using ivxtest::split_lines;

// Lines of `text` that contain `part`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& part)
{
    std::vector<std::string> out;
    for (auto& l : split_lines(text))
        if (l.find(part) != std::string::npos)
            out.push_back(l);
    return out;
}

// Control requests ("ctrl RT RQ VVVV IIII L") and alternate settings, in the order the
// instrument saw them; opening, claiming and string reads are left out.
inline std::vector<std::string> requests(int id)
{
    std::vector<std::string> out;
    for (auto& l : ivxtest::log_lines(id))
        if (l.rfind("ctrl ", 0) == 0 || l.rfind("alt ", 0) == 0)
            out.push_back(l);
    return out;
}

inline std::string hex4(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFF);
    return buf;
}

class WrenBus : public ivxtest::VirtualBus {
protected:
    // Adds a WREN before open(); `settings` are extra description words (fw=..., load_a=...).
    int add(const std::string& settings = "")
    {
        const std::string serial = "WRENTEST" + std::to_string(serials.size());
        int id = ivxsim_add(("wren serial=" + serial + " " + settings).c_str());
        EXPECT_GT(id, 0);
        ids.push_back(id);
        serials.push_back(serial);
        return id;
    }

    // Makes the session and puts every added WREN into the run set; devs[k] is ids[k]. The
    // session's start-up lines are kept out of the test's output.
    void open()
    {
        testing::internal::CaptureStderr();
        session = std::make_unique<ivx::Session>();
        ASSERT_EQ(session->update_available_devices(), 0);
        for (const std::string& serial : serials) {
            ivx::WREN_Device* found = nullptr;
            for (auto& d : session->m_available_devices)
                if (serial == d->serial())
                    found = dynamic_cast<ivx::WREN_Device*>(d.get());
            ASSERT_NE(found, nullptr) << serial;
            session->add_device(found);
            devs.push_back(found);
        }
        testing::internal::GetCapturedStderr();
        session->m_completion_callback = [this](uint32_t cancelled) {
            std::lock_guard<std::mutex> hold(completions_lock);
            completions.push_back(cancelled);
        };
    }

    // One WREN with the given settings, opened.
    ivx::WREN_Device* one(const std::string& settings = "")
    {
        add(settings);
        open();
        return devs.empty() ? nullptr : devs[0];
    }

    std::vector<uint32_t> completions_seen()
    {
        std::lock_guard<std::mutex> hold(completions_lock);
        return completions;
    }

    // Polls an instrument counter until pred holds or timeout_ms passes.
    template <class Pred>
    bool wait_counter(int id, const char* name, Pred pred, unsigned timeout_ms = 5000)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred(ivxsim_counter(id, name))) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::vector<int> ids;
    std::vector<std::string> serials;
    std::vector<ivx::WREN_Device*> devs;
    std::mutex completions_lock;
    std::vector<uint32_t> completions;
};

// A sink buffer with its own start pointer (the signal consumes the one it is given).
struct Capture {
    explicit Capture(size_t n) : values(n, -1000.0f) {}
    void attach(ivx::Signal* s) { s->measure_buffer(values.data(), values.size()); }
    size_t stored(const ivx::Signal* s) const { return values.size() - s->m_dest_buf_len; }
    std::vector<float> values;
};

} // namespace wren_test
