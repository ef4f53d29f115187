// Test fixture for the HERON driver: a fresh virtual bus with one HERON, a Session that
// probes it (its start-up lines captured) and helpers to read the instrument's request log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device_heron.hpp"
#include "ivxsim.h"
#include "libivx.hpp"
#include "virtual_bus.hpp"

namespace heron_test {

using ivxtest::split_lines;

inline int count_lines(const std::vector<std::string>& lines, const std::string& prefix)
{
    int n = 0;
    for (const auto& l : lines)
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// The instrument's log entries for control requests ("ctrl RT RQ VVVV IIII L") and interface
// claims, in the order they happened; string descriptor reads and open/close are left out.
inline std::vector<std::string> requests(int id)
{
    std::vector<std::string> out;
    for (auto& l : ivxtest::log_lines(id))
        if (l.rfind("ctrl ", 0) == 0 || l.rfind("claim ", 0) == 0 || l.rfind("release ", 0) == 0)
            out.push_back(l);
    return out;
}

inline bool has_request(int id, const std::string& entry)
{
    for (const auto& r : requests(id))
        if (r == entry)
            return true;
    return false;
}

class HeronBus : public ivxtest::VirtualBus {
protected:
    // Adds a HERON with the given description words (and faults, before the probe sees it), then
    // opens a session. The lines printed while probing land in probe_lines.
    ivx::HERON_Device* open(const std::string& description = "", const std::string& faults = "")
    {
        id = ivxsim_add(("heron " + description).c_str());
        EXPECT_GT(id, 0) << description;
        if (!faults.empty()) {
            EXPECT_EQ(ivxsim_fault(id, faults.c_str()), 0) << faults;
        }
        ::testing::internal::CaptureStderr();
        session = std::make_unique<ivx::Session>();
        int r = session->update_available_devices();
        probe_lines = split_lines(::testing::internal::GetCapturedStderr());
        EXPECT_EQ(r, 0);
        for (auto& d : session->m_available_devices)
            if (auto* h = dynamic_cast<ivx::HERON_Device*>(d.get()))
                return h;
        return nullptr;
    }

    // open, then add to the run set (which loads the calibration); its lines in added_lines.
    ivx::HERON_Device* open_added(const std::string& description = "",
                                  const std::string& faults = "")
    {
        ivx::HERON_Device* dev = open(description, faults);
        if (dev == nullptr)
            return nullptr;
        ivxsim_clear_log(id);
        ::testing::internal::CaptureStderr();
        session->add_device(dev);
        added_lines = split_lines(::testing::internal::GetCapturedStderr());
        return dev;
    }

    int id = -1;
    std::vector<std::string> probe_lines;
    std::vector<std::string> added_lines;
};

} // namespace heron_test
