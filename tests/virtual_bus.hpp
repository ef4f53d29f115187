// The smallest virtual setup the library's tests start from: a clean virtual bus with its
// pacing off before each test, and a session that is destroyed before the bus is cleaned
// again. Fixtures add their instruments and open the session themselves.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ivxsim.h"
#include "libivx.hpp"

namespace ivxtest {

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
