// The HERON's control side on the virtual bus: the start-up report and the requests of
// init, the set-up and calibration of added with their defaults, and the current limit.
// Assertions read the printed lines and the instrument's request log.
#include <algorithm>
#include <cstring>

#include "heron_bus.hpp"

using namespace ivx;
using heron_test::count_lines;
using heron_test::has_request;
using heron_test::HeronBus;
using heron_test::requests;

namespace {

// lines holds want as one contiguous run, in order.
::testing::AssertionResult has_run(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& want)
{
    if (std::search(lines.begin(), lines.end(), want.begin(), want.end()) != lines.end())
        return ::testing::AssertionSuccess();
    auto fail = ::testing::AssertionFailure() << "lines were:";
    for (const auto& l : lines)
        fail << "\n  [" << l << "]";
    return fail;
}

const std::string hw_req = "ctrl c0 00 0000 0000 64";
const std::string fw_req = "ctrl c0 00 0000 0001 64";
const std::string git_req = "ctrl c0 00 0000 0002 64";
const std::string desc_req = "ctrl c0 00 0000 00ff 5";

} // namespace

using HeronInit = HeronBus;

TEST_F(HeronInit, StartUpReport)
{
    struct Case {
        const char* description;
        const char* faults;
        int32_t min_per;
        std::vector<std::string> init_requests; // before the session's own identity reads
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        // 1.10 sorts below 1.2: no descriptor, no build identifier.
        {"fw=1.10 hw=C",
         "",
         100,
         {hw_req, fw_req},
         {"    Hardware: C", "    Firmware version: 1.10 ()", "    Supported sample rate: 40ksps"}},
        {"fw=1.2 hw=B3 git=beef min_per=50",
         "",
         50,
         {hw_req, fw_req, desc_req, git_req},
         {"    Hardware: B3", "    Firmware version: 1.2 (beef)",
          "    Supported sample rate: 80ksps"}},
        {"fw=1.2 min_per=30",
         "",
         30,
         {hw_req, fw_req, desc_req, git_req},
         {"    Supported sample rate: 133.333ksps"}},
        {"fw=1.2 per_ns=125 min_per=50",
         "",
         50,
         {hw_req, fw_req, desc_req, git_req},
         {"    Error: alternate timer clock 125 is not supported in this release.",
          "    Hardware: 1"}},
        // Without a descriptor the build identifier is still read.
        {"fw=2.0 git=feed descriptor=0",
         "",
         100,
         {hw_req, fw_req, desc_req, git_req},
         {"    Firmware version: 2.0 (feed)", "    Supported sample rate: 40ksps"}},
        // Every text request of the driver fails: empty strings, and an empty firmware sorts
        // below 1.2 (the session's identity reads after them are answered).
        {"fw=1.2",
         "stall=0,2",
         100,
         {hw_req, fw_req},
         {"    Hardware: ", "    Firmware version:  ()", "    Supported sample rate: 40ksps"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.description) + " " + c.faults);
        HERON_Device* dev = open(c.description, c.faults);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->m_min_per, c.min_per);
        EXPECT_TRUE(has_run(probe_lines, c.lines));
        const int error_lines = std::string(c.description).find("per_ns") != std::string::npos;
        EXPECT_EQ(count_lines(probe_lines, "    Error"), error_lines);
        auto reqs = requests(id);
        ASSERT_GE(reqs.size(), c.init_requests.size());
        EXPECT_EQ(std::vector<std::string>(reqs.begin(), reqs.begin() + c.init_requests.size()),
                  c.init_requests);
        session.reset();
        ivxsim_reset();
    }
}

TEST_F(HeronInit, IdentityStringsAreTheDriversOwnAndTheBases)
{
    HERON_Device* dev = open("fw=1.2 hw=B3 git=beef");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->m_hw_version, "B3");
    EXPECT_EQ(dev->m_fw_version, "1.2");
    EXPECT_EQ(dev->m_git_version, "beef");
    EXPECT_STREQ(dev->hwver(), "B3");
    EXPECT_STREQ(dev->fwver(), "1.2");
    // fwver() reads the base's field, not the driver's string.
    dev->m_fw_version = "9.9";
    EXPECT_STREQ(dev->fwver(), "1.2");
}

TEST_F(HeronInit, BaseInitFailureStopsBeforeAnyRequest)
{
    EXPECT_EQ(open("", "fail_open"), nullptr);
    EXPECT_EQ(count_lines(probe_lines, "    "), 0);
    EXPECT_TRUE(requests(id).empty());
}

TEST_F(HeronInit, DescriptorTablesAndModes)
{
    HERON_Device* dev = open();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->info(), &heron_info);
    EXPECT_STREQ(dev->info()->label, "HERON");
    EXPECT_EQ(dev->channel_info(1), &heron_channel_info[1]);
    EXPECT_EQ(dev->channel_info(2), nullptr);
    EXPECT_EQ(dev->signal(1, 1)->info(), &heron_signal_info[1]);
    EXPECT_EQ(dev->signal(0, 2), nullptr);
    EXPECT_EQ(dev->signal(2, 0), nullptr);
    EXPECT_EQ(dev->get_default_rate(), 80000);
    EXPECT_DOUBLE_EQ(heron_signal_info[0].resolution, 5.0 / 4095);
    EXPECT_DOUBLE_EQ(heron_signal_info[1].resolution, 0.4 / 4095);

    dev->set_mode(1, 7); // stored unchanged; the instrument sees it in the OUT packets
    dev->set_mode(2, 1);
    EXPECT_EQ(dev->m_mode[0].load(), 0u);
    EXPECT_EQ(dev->m_mode[1].load(), 7u);
}

// A stored calibration record as the instrument sends it, byte for byte (little-endian), so
// that a field read from the wrong place fails: every field holds a value of its own.
namespace record_bytes {
const std::string magic = "4943414c";   // 0x4c414349, "ICAL"
const std::string offsets = "01fe03fc"; // AV 1, AI -2, BV 3, BI -4
const std::string dac200 = "dc05feff";  // A 1500 (0x05dc), B -2 (0xfffe)
const std::string dac400 = "c409280a";  // A 2500 (0x09c4), B 2600 (0x0a28)
const std::string gain_a = "00e20400";  // 320000
const std::string gain_b = "10090500";  // 330000
const std::string unprogrammed = "ffffffff";
} // namespace record_bytes

class HeronDriverCalibration : public HeronBus {
protected:
    // The 25-byte record in hex (the bus's cal= key), with the given flags byte and gain B.
    static std::string record(const std::string& flags = "01",
                              const std::string& gain_b = record_bytes::gain_b)
    {
        using namespace record_bytes;
        return magic + offsets + dac200 + dac400 + gain_a + gain_b + flags;
    }

    void expect_defaults(HERON_Device* dev)
    {
        EXPECT_EQ(dev->m_cal.offset_a_v, 0);
        EXPECT_EQ(dev->m_cal.offset_a_i, 0);
        EXPECT_EQ(dev->m_cal.offset_b_v, 0);
        EXPECT_EQ(dev->m_cal.offset_b_i, 0);
        EXPECT_EQ(dev->m_cal.dac200_a, 1719);
        EXPECT_EQ(dev->m_cal.dac200_b, 1719);
        EXPECT_EQ(dev->m_cal.dac400_a, 1719);
        EXPECT_EQ(dev->m_cal.dac400_b, 1719);
        EXPECT_EQ(dev->m_cal.current_gain_a, 315000u);
        EXPECT_EQ(dev->m_cal.current_gain_b, 315000u);
        EXPECT_EQ(dev->m_cal.flags, 0xFF);
        EXPECT_EQ(dev->m_current_limit, 200u);
        EXPECT_TRUE(has_request(id, "ctrl c0 15 06b7 06b7 0"));
        EXPECT_TRUE(has_run(added_lines, {"    Current gain 315000 315000"}));
    }
};

TEST_F(HeronDriverCalibration, AddedSendsSetUpInOrder)
{
    HERON_Device* dev = open_added("cal=" + record());
    ASSERT_NE(dev, nullptr);
    const std::vector<std::string> want = {
        "claim 0",
        "ctrl 40 80 0000 0000 0",
        "ctrl 40 65 0004 0000 0",
        "ctrl 40 65 0000 0001 0",
        "ctrl 40 65 0000 0002 0",
        "ctrl 40 65 0004 0003 0",
        "ctrl c0 e0 0000 0000 64",
        "ctrl c0 15 05dc fffe 0", // the 200 mA codes of the record
    };
    EXPECT_EQ(requests(id), want);

    ivxsim_clear_log(id);
    session->remove_device(dev);
    EXPECT_EQ(requests(id), std::vector<std::string>{"release 0"});
}

TEST_F(HeronDriverCalibration, StoredRecordIsUsedFieldByField)
{
    HERON_Device* dev = open_added("cal=" + record());
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(count_lines(added_lines, "    Reading calibration"), 0);
    EXPECT_EQ(dev->m_cal.magic, 0x4c414349u);
    EXPECT_EQ(dev->m_cal.offset_a_v, 1);
    EXPECT_EQ(dev->m_cal.offset_a_i, -2);
    EXPECT_EQ(dev->m_cal.offset_b_v, 3);
    EXPECT_EQ(dev->m_cal.offset_b_i, -4);
    EXPECT_EQ(dev->m_cal.dac200_a, 1500);
    EXPECT_EQ(dev->m_cal.dac200_b, -2);
    EXPECT_EQ(dev->m_cal.dac400_a, 2500);
    EXPECT_EQ(dev->m_cal.dac400_b, 2600);
    EXPECT_EQ(dev->m_cal.current_gain_a, 320000u);
    EXPECT_EQ(dev->m_cal.current_gain_b, 330000u);
    EXPECT_EQ(dev->m_cal.flags, 1);
    EXPECT_EQ(dev->m_current_limit, 200u);
    EXPECT_TRUE(has_run(added_lines, {"    Current gain 320000 330000"}));
}

// An unprogrammed gain (all ones) takes the default; so does a gain of 0, which would make
// every measured current infinite, with a line that says so.
TEST_F(HeronDriverCalibration, UnprogrammedOrZeroGainTakesTheDefault)
{
    struct Case {
        std::string gain_b;
        std::vector<std::string> lines;
    } cases[] = {
        {record_bytes::unprogrammed, {"    Current gain 320000 315000"}},
        {"00000000",
         {"    Calibration record holds a current gain of 0; using 315000",
          "    Current gain 320000 315000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain_b);
        HERON_Device* dev = open_added("cal=" + record("01", c.gain_b));
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->m_cal.current_gain_a, 320000u);
        EXPECT_EQ(dev->m_cal.current_gain_b, 315000u);
        EXPECT_TRUE(has_run(added_lines, c.lines));
        session.reset();
        ivxsim_reset();
    }
}

TEST_F(HeronDriverCalibration, FlagsBitZeroClearStartsAt2000mA)
{
    HERON_Device* dev = open_added("cal=" + record("fe"));
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->m_current_limit, 2000u);
    EXPECT_TRUE(has_request(id, "ctrl c0 15 0000 0000 0"));
    EXPECT_FALSE(has_request(id, "ctrl c0 15 05dc fffe 0"));
}

TEST_F(HeronDriverCalibration, MissingRecordGivesDefaults)
{
    const std::string good = record("00");
    const std::string wrong = "4943414d" + good.substr(8); // magic off by one bit
    struct Case {
        std::string description;
        const char* faults;
        const char* line;
    };
    const Case cases[] = {
        {"cal=" + wrong, "", "    Reading calibration data failed 25"},
        {"cal=none", "", "    Reading calibration data failed 0"},
        {"", "stall=224", "    Reading calibration data failed -9"},
        // A record cut short is not taken, even with the magic in place.
        {"cal=" + good.substr(0, 48), "", "    Reading calibration data failed 24"},
        {"cal=" + good.substr(0, 6), "", "    Reading calibration data failed 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description + " " + c.faults);
        HERON_Device* dev = open_added(c.description, c.faults);
        ASSERT_NE(dev, nullptr);
        EXPECT_TRUE(has_run(added_lines, {c.line}));
        expect_defaults(dev);
        session.reset();
        ivxsim_reset();
    }
}

TEST_F(HeronDriverCalibration, SetCurrentLimitSendsTheRecordsCodes)
{
    HERON_Device* dev = open_added("cal=" + record());
    ASSERT_NE(dev, nullptr);

    struct Case {
        unsigned limit;
        const char* request;
    } cases[] = {
        {400, "ctrl c0 15 09c4 0a28 0"},
        {200, "ctrl c0 15 05dc fffe 0"},
        {2000, "ctrl c0 15 0000 0000 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        ivxsim_clear_log(id);
        dev->set_current_limit(c.limit);
        EXPECT_EQ(requests(id), std::vector<std::string>{c.request});
        EXPECT_EQ(dev->m_current_limit, c.limit);
    }

    ivxsim_clear_log(id);
    ::testing::internal::CaptureStderr();
    dev->set_current_limit(300);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Invalid current limit 300\n");
    EXPECT_TRUE(requests(id).empty());
    EXPECT_EQ(dev->m_current_limit, 2000u);
}
