// The Device base on its own and on the virtual bus: what a device holds before the probe
// fills it, the setup-packet widths of ctrl_transfer; and the flat unit and mode records
// that every driver's descriptor tables build on.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_device.hpp"
#include "ivxsim.h"
#include "libivx.h"
#include "libivx.hpp"
#include "sim_fixture.hpp"
#include "virtual_bus.hpp"

namespace {

class DeviceBase : public ivxtest::VirtualBus {};

TEST_F(DeviceBase, UnprobedDeviceHasEmptyIdentityAndTheDefaultRate)
{
    session = std::make_unique<ivx::Session>();
    ivxtest::FakeDevice dev(session.get(), "f", nullptr);
    EXPECT_STREQ(dev.serial(), "");
    EXPECT_STREQ(dev.fwver(), "");
    EXPECT_STREQ(dev.hwver(), "");
    EXPECT_EQ(dev.get_default_rate(), 10000);
}

// Values above the widths of the setup packet keep only their low bits: the identity request
// is still recognised and answered, and the instrument sees the cut fields.
TEST_F(DeviceBase, CtrlTransferCutsEveryFieldToItsWidth)
{
    int id = ivxsim_add("wren serial=W1 hw=F");
    session = std::make_unique<ivx::Session>();
    ASSERT_EQ(session->update_available_devices(), 0);
    ASSERT_EQ(session->m_available_devices.size(), 1u);
    ivx::Device* dev = session->m_available_devices[0].get();
    ivxsim_clear_log(id);

    unsigned char buf[33] = {};
    EXPECT_EQ(dev->ctrl_transfer(0x1C0, 0x100, 0x10000, 0x20000, buf, 0x10020, 100), 2);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "F");
    EXPECT_EQ(dev->ctrl_transfer(0x340, 0x253, 0x30001, 0x10002, buf, 0x10000, 100), 0);
    EXPECT_EQ(ivxtest::instrument_log(id), "ctrl c0 00 0000 0000 32\nctrl 40 53 0001 0002 0\n");
}

TEST(Descriptors, UnitsCompareFieldByFieldAndModeEnumeratorsCarryTheModesValue)
{
    auto exponents = [](const sl_unit& u) {
        return std::vector<int>{u.m, u.kg, u.s, u.A, u.K, u.mol, u.cd};
    };
    EXPECT_EQ(exponents(unit_V), (std::vector<int>{2, 1, -3, -1, 0, 0, 0}));
    EXPECT_EQ(exponents(unit_A), (std::vector<int>{0, 0, 0, 1, 0, 0, 0}));

    EXPECT_EQ(MODE_HIGH_Z & 0xFFFFu, unsigned{ivx::DISABLED});
    EXPECT_EQ(MODE_SVMI & 0xFFFFu, unsigned{ivx::SVMI});
    EXPECT_EQ(MODE_SIMV & 0xFFFFu, unsigned{ivx::SIMV});
}

} // namespace
