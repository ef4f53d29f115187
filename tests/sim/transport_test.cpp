// The virtual bus's libusb behaviour outside streaming: contexts and device lists with their
// reference counts, descriptors, string descriptors, synchronous control transfers, the
// request log, error names, control-side faults, the environment, and misuse aborts.
#include "sim_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace simtest;

namespace {

using Clock = std::chrono::steady_clock;

// Follows device objects through their reference counts: each list holds one reference per device,
// libusb_ref_device adds another, and removing an instrument takes none away. References must
// balance by the end, since libusb_exit aborts while a device is still referenced.
TEST_F(SimTest, DeviceListHoldsPresentInstrumentsWithTheirDescriptors)
{
    int a = add_test_model("SERIAL-A", 0x1209, 0x0001);
    int b = add_test_model("SERIAL-B", 0x1209, 0x0002);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 2);
    // The returned count leaves out the null entry that ends the list, so index 2 may be read
    // here.
    EXPECT_EQ(list[2], nullptr);
    libusb_device_descriptor d[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &d[i]), 0);
        EXPECT_EQ(d[i].bLength, LIBUSB_DT_DEVICE_SIZE);
        EXPECT_EQ(d[i].idVendor, 0x1209);
        // Index 3 is the string that the serial number tests ask for.
        EXPECT_EQ(d[i].iSerialNumber, 3);
        EXPECT_EQ(libusb_get_bus_number(list[i]), 1);
    }
    EXPECT_EQ(d[0].idProduct, 1);
    EXPECT_EQ(d[1].idProduct, 2);
    EXPECT_NE(libusb_get_device_address(list[0]), libusb_get_device_address(list[1]));

    // A second list hands out the same device objects while they live.
    libusb_device** again = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &again), 2);
    EXPECT_EQ(again[0], list[0]);
    // The 1 also drops this list's reference to its device; the first list still holds its own, so
    // list[0] stays valid below.
    libusb_free_device_list(again, 1);

    // A referenced device outlives its list and its instrument's departure.
    libusb_device* kept = libusb_ref_device(list[0]);
    // From here `kept` is the test's only reference to the first device.
    libusb_free_device_list(list, 1);
    ASSERT_EQ(ivxsim_remove(a), 0);
    // The device object still answers for its descriptor after the instrument has left, whereas
    // opening needs the instrument itself.
    ASSERT_EQ(libusb_get_device_descriptor(kept, &d[0]), 0);
    libusb_device_handle* h = nullptr;
    EXPECT_EQ(libusb_open(kept, &h), LIBUSB_ERROR_NO_DEVICE);
    libusb_unref_device(kept);

    ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
    libusb_free_device_list(list, 1);
    EXPECT_EQ(ivxsim_remove(a), -1);
    EXPECT_EQ(ivxsim_remove(b), 0);
    // An empty bus gives a count of 0 and still a list, which is freed like the others.
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 0);
    libusb_free_device_list(list, 1);
}

TEST(SimContext, DefaultContextIsCountedAndNullMeansIt)
{
    ivxsim_reset();
    ASSERT_EQ(libusb_init(nullptr), 0);
    ASSERT_EQ(libusb_init(nullptr), 0);
    add_test_model();
    libusb_exit(nullptr); // one of two
    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(nullptr, &list), 1);
    libusb_free_device_list(list, 1);
    // The second exit balances the second init and ends the default context. The list is freed
    // before it because a list holds device references, and an exit with referenced devices
    // aborts.
    libusb_exit(nullptr);
    ivxsim_reset();
}

TEST(SimContext, LogLevelRequestsAreRecorded)
{
    ivxsim_reset();
    // -1 means that no level has been requested since the reset.
    EXPECT_EQ(ivxsim_debug_level(), -1);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations" // the library still calls it
    libusb_set_debug(ctx, LIBUSB_LOG_LEVEL_DEBUG);
#pragma GCC diagnostic pop
    EXPECT_EQ(ivxsim_debug_level(), 4);
    EXPECT_EQ(libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING), 0);
    EXPECT_EQ(ivxsim_debug_level(), 2);
    // Level 9 is above LIBUSB_LOG_LEVEL_DEBUG, the highest one at 4. The refused request must not
    // overwrite the recorded 2.
    EXPECT_EQ(libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, 9), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(ivxsim_debug_level(), 2);
    libusb_exit(ctx);
    ivxsim_reset();
    EXPECT_EQ(ivxsim_debug_level(), -1);
    EXPECT_TRUE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG));
    EXPECT_FALSE(libusb_has_capability(LIBUSB_CAP_HAS_HID_ACCESS));
}

TEST_F(SimTest, AsciiStringsAreCutToTheBufferWithATerminatingZero)
{
    // 26 + 10 + 4 = 40 characters. One byte always goes to the terminating zero, so a buffer of 32
    // returns 31, 41 is the smallest that takes the whole string, and 1 holds only the zero.
    const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
    struct Case {
        std::string serial;
        int buffer, want;
    } cases[] = {{forty, 32, 31}, {forty, 41, 40}, {forty, 1, 0}, {"SHORT", 32, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial + " into " + std::to_string(c.buffer));
        // Emptying the bus makes the new instrument the only one listed, so open_first() opens it
        // and not the one of an earlier pass. The earlier handles stay in `handles` until
        // TearDown.
        ivxsim_reset();
        int id = add_test_model(c.serial);
        libusb_device_handle* h = open_first();
        ASSERT_NE(h, nullptr);
        // Four guard bytes follow the size that the call is told about; the first of them, at
        // index c.buffer, must keep its 0xEE.
        std::vector<unsigned char> buf(size_t(c.buffer) + 4, 0xEE);
        ASSERT_EQ(libusb_get_string_descriptor_ascii(h, 3, buf.data(), c.buffer), c.want);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), size_t(c.want)),
                  c.serial.substr(0, size_t(c.want)));
        EXPECT_EQ(buf[size_t(c.want)], 0);
        EXPECT_EQ(buf[size_t(c.buffer)], 0xEE); // nothing written past the buffer
        EXPECT_EQ(log_of(id), "open\nstring 3\n");
    }
    // The handle of the last case, whose instrument is still on the bus because no reset followed
    // it.
    libusb_device_handle* h = handles.back();
    unsigned char buf[32];
    // Index 0 is the language table and not a string, so the call rejects it as a parameter. Index
    // 7 is passed on and fails as a stall, since the instrument has no such string.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 0, buf, sizeof buf),
              LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 7, buf, sizeof buf), LIBUSB_ERROR_PIPE);
    // The language table and the device descriptor through plain control requests.
    EXPECT_EQ(libusb_get_string_descriptor(h, 0, 0, buf, sizeof buf), 4);
    // The table's 4 bytes are a length, a type and one 16-bit language id, low byte first.
    EXPECT_EQ(buf[2] | buf[3] << 8, 0x0409);
    EXPECT_EQ(libusb_get_descriptor(h, LIBUSB_DT_DEVICE, 0, buf, sizeof buf), 18);
    // The vendor id sits at bytes 8 and 9 of the 18-byte device descriptor, low byte first.
    EXPECT_EQ(buf[8] | buf[9] << 8, 0x1209);
}

TEST_F(SimTest, ControlTransfersCarryDataBothWays)
{
    add_test_model();
    libusb_device_handle* h = open_first();
    unsigned char in[16] = {0};
    // The model sends 5 bytes without a terminator; the zero-filled array supplies the one that
    // the string comparison below needs.
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, rq_hello, 0, 0, in, sizeof in, 100), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in)), "hello");
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, rq_hello, 0, 0, in, 3, 100), 3);

    unsigned char out[3] = {7, 8, 9};
    // The model returns 0 for rq_store, yet the caller gets 3: a successful OUT transfer reports
    // the bytes sent, not the model's return value.
    EXPECT_EQ(libusb_control_transfer(h, 0x40, rq_store, 0, 0, out, 3, 100), 3);
    // Wipes the "hello" bytes so that they cannot pass for fetched ones.
    std::memset(in, 0, sizeof in);
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, rq_fetch, 0, 0, in, sizeof in, 100), 3);
    EXPECT_EQ(in[0], 7);
    EXPECT_EQ(in[2], 9);
}

// A scripted reply stands in for the model's answer to one request (matched on bRequest,
// wValue and wIndex, device to host only), cut to wLength; a later word replaces it, and
// "clear" gives the model back its requests.
TEST_F(SimTest, ScriptedRepliesAnswerInsteadOfTheModel)
{
    int id = add_test_model("SCRIPTED");
    libusb_device_handle* h = open_first();
    unsigned char in[300];
    // The fields are bRequest, wValue, wIndex and the data in hex digits; numbers may be decimal
    // or 0x-prefixed. The second word ends after its comma, which scripts a reply of zero bytes
    // rather than being an error.
    ASSERT_EQ(ivxsim_fault(id, "reply=1,0,0,00ff7f reply=0x77,2,0x0100,"), 0);
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, rq_hello, 0, 0, in, sizeof in, 100), 3);
    EXPECT_EQ(in[0], 0x00);
    EXPECT_EQ(in[1], 0xff);
    EXPECT_EQ(in[2], 0x7f);
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, rq_hello, 0, 0, in, 2, 100), 2);
    // wIndex 1 does not match the scripted 0, so the model answers with its 5 bytes.
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, rq_hello, 0, 1, in, sizeof in, 100), 5); // model
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x77, 2, 0x0100, in, sizeof in, 100), 0);
    // With wIndex 0 the request reaches the model, which does not know 0x77 and stalls. The 0
    // returned just before therefore came from the script.
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x77, 2, 0, in, sizeof in, 100), LIBUSB_ERROR_PIPE);
    // Host-to-device requests still go to the model.
    unsigned char out[1] = {5};
    EXPECT_EQ(libusb_control_transfer(h, 0x40, rq_store, 0, 0, out, 1, 100), 1);

    // The serial number's string descriptor, with a length byte that claims more than came.
    ASSERT_EQ(ivxsim_fault(id, "reply=6,0x0303,0x0409,0a034100"), 0);
    // A string is fetched with request 6, wValue 0x0303 (string type, index 3) and the language id
    // in wIndex. The reply's first byte claims 0x0a = 10 bytes but only 4 arrive, which is
    // reported as an I/O error.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 3, in, sizeof in), LIBUSB_ERROR_IO);
    // Here the length byte 06 agrees with the 6 bytes sent. They hold two UTF-16 units, 0x0041 and
    // 0x00e9: the first becomes 'A', the second is outside ASCII and becomes '?'. The first word
    // replaces the 3-byte reply to rq_hello with a single byte.
    ASSERT_EQ(ivxsim_fault(id, "reply=1,0,0,41 reply=6,0x0303,0x0409,06034100e900"), 0);
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 3, in, sizeof in), 2);
    EXPECT_STREQ(reinterpret_cast<char*>(in), "A?");
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, rq_hello, 0, 0, in, sizeof in, 100), 1);

    // 512 hex digits stand for 256 data bytes, more than a scripted reply may have.
    const std::string too_long = "reply=1,0,0," + std::string(512, 'a');
    // In order: no data field, an odd number of digits, a bRequest above one byte, digits that are
    // not hex, a wValue above 16 bits, and too much data.
    for (const std::string bad : {"reply=1,0,0", "reply=1,0,0,abc", "reply=256,0,0,00",
                                  "reply=1,0,0,zz", "reply=1,0x10000,0,00", too_long.c_str()})
        EXPECT_EQ(ivxsim_fault(id, bad.c_str()), -1) << bad;
    ASSERT_EQ(ivxsim_fault(id, "clear"), 0);
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, rq_hello, 0, 0, in, sizeof in, 100), 5);
}

// The three ways a synchronous control request fails, each with its libusb code.
TEST_F(SimTest, ControlTransferFailuresHaveLibusbCodes)
{
    int id = add_test_model();
    libusb_device_handle* h = open_first();
    unsigned char buf[8];
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x77, 0, 0, buf, 8, 100), LIBUSB_ERROR_PIPE);
    // Unlike 0x77, rq_hello is a request the model would answer, so this stall comes from the
    // fault alone.
    ASSERT_EQ(ivxsim_fault(id, "stall=0x01"), 0);
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, rq_hello, 0, 0, buf, 8, 100), LIBUSB_ERROR_PIPE);

    // The words act from left to right: the stall is lifted first, then the instrument falls
    // silent.
    ASSERT_EQ(ivxsim_fault(id, "clear silent"), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, rq_hello, 0, 0, buf, 8, 50), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50));

    // Timeout 0 waits without limit: here until the instrument leaves.
    std::thread leave([id] {
        // The delay lets the main thread get into its unlimited wait, so that the removal is what
        // ends it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ivxsim_remove(id);
    });
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, rq_hello, 0, 0, buf, 8, 0), LIBUSB_ERROR_NO_DEVICE);
    leave.join();
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, rq_hello, 0, 0, buf, 8, 100),
              LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(SimTest, LogRecordsRequestsAndInterfaceOperationsInOrder)
{
    int id = add_test_model();
    libusb_device_handle* h = open_first();
    unsigned char buf[8];
    EXPECT_EQ(libusb_claim_interface(h, 1), LIBUSB_ERROR_NOT_FOUND);
    // Claiming interface 1 failed and interface 0 is not claimed yet, so the handle may not switch
    // its setting.
    EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 1), LIBUSB_ERROR_NOT_FOUND); // unclaimed
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 1), 0);
    EXPECT_EQ(libusb_control_transfer(h, 0x40, 0x59, 1, 0x7f7f, nullptr, 0, 100),
              LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, rq_hello, 0x1234, 0xabcd, buf, 8, 100), 5);
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    EXPECT_EQ(libusb_release_interface(h, 0), LIBUSB_ERROR_NOT_FOUND);
    libusb_close(h);
    // TearDown closes whatever is in `handles`; closing this one a second time would be a use
    // after libusb_close.
    handles.clear();
    // Refused operations are logged as well: claim 1, the first alt, the stalled request 59 and
    // the second release. A ctrl line holds bmRequestType, bRequest, wValue and wIndex in hex,
    // then wLength.
    const std::string want = "open\nclaim 1\nalt 0 1\nclaim 0\nalt 0 1\nctrl 40 59 0001 7f7f 0\n"
                             "ctrl c0 01 1234 abcd 8\nrelease 0\nrelease 0\nclose\n";
    EXPECT_EQ(log_of(id), want);

    // Sized with len 0, cut to len - 1 with a zero, cleared on request.
    EXPECT_EQ(ivxsim_log(id, nullptr, 0), want.size());
    char small[6];
    // The return value is the full length even when the text is cut: 6 bytes take "open\n" and the
    // zero.
    EXPECT_EQ(ivxsim_log(id, small, sizeof small), want.size());
    EXPECT_STREQ(small, "open\n");
    ivxsim_clear_log(id);
    EXPECT_EQ(ivxsim_log(id, nullptr, 0), 0u);
    EXPECT_EQ(ivxsim_log(999, small, sizeof small), 0u);
}

// A long run keeps the newest entries in bounded memory: whole lines, the last one the
// latest request.
TEST_F(SimTest, LogKeepsItsNewestEntriesWithinItsBound)
{
    int id = add_test_model();
    libusb_device_handle* h = open_first();
    unsigned char buf[8];
    size_t longest = 0;
    // Each request logs a line of 23 characters, so 20000 of them make 460000, over three times
    // the bound, and old entries must be dropped. i goes into wValue, which tells the lines apart.
    for (unsigned i = 0; i < 20000; i++) {
        ASSERT_EQ(libusb_control_transfer(h, 0xC0, rq_hello, i & 0xffff, 0, buf, 8, 100), 5);
        // Measured after each request, because the size at the end alone would not show an earlier
        // overshoot.
        longest = std::max(longest, ivxsim_log(id, nullptr, 0));
    }
    EXPECT_LE(longest, 128u * 1024);
    const std::string log = log_of(id);
    EXPECT_GE(log.size(), 64u * 1024);
    // The text starts at the beginning of a line, and the "open" entry has been dropped.
    EXPECT_EQ(log.substr(0, 5), "ctrl ");
    // The last i is 19999 = 0x4e1f, and 23 is the length of that line with its newline.
    EXPECT_EQ(log.substr(log.size() - 23), "ctrl c0 01 4e1f 0000 8\n");
}

TEST_F(SimTest, OnlyOneHandleClaimsAnInterface)
{
    add_test_model();
    libusb_device_handle* a = open_first();
    libusb_device_handle* b = open_first();
    EXPECT_EQ(libusb_claim_interface(a, 0), 0);
    EXPECT_EQ(libusb_claim_interface(b, 0), LIBUSB_ERROR_BUSY);
    libusb_close(a);
    // `a` was opened first, so it is the front entry; it is taken out because TearDown would close
    // it again.
    handles.erase(handles.begin());
    EXPECT_EQ(libusb_claim_interface(b, 0), 0); // closing released it
}

TEST_F(SimTest, OpenAndDescriptorFaults)
{
    int id = add_test_model();
    ASSERT_EQ(ivxsim_fault(id, "fail_open fail_descriptor"), 0);
    libusb_device** list = nullptr;
    // An instrument that refuses to open or to give its descriptor is still listed.
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
    libusb_device_handle* h = nullptr;
    libusb_device_descriptor d;
    EXPECT_EQ(libusb_open(list[0], &h), LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(libusb_get_device_descriptor(list[0], &d), LIBUSB_ERROR_IO);
    EXPECT_EQ(log_of(id), "open\n"); // a refused open is logged too
    ASSERT_EQ(ivxsim_fault(id, "clear"), 0);
    EXPECT_EQ(libusb_get_device_descriptor(list[0], &d), 0);
    EXPECT_EQ(libusb_open(list[0], &h), 0);
    // This handle did not come from open_first(), so it is added by hand for TearDown to close
    // before libusb_exit.
    handles.push_back(h);
    libusb_free_device_list(list, 1);

    // A bad word changes nothing; an unknown id is refused.
    EXPECT_EQ(ivxsim_fault(id, "fail_open bogus"), -1);
    // status= needs a status name after the number, and a stall request must fit in one byte.
    EXPECT_EQ(ivxsim_fault(id, "status=1"), -1);
    EXPECT_EQ(ivxsim_fault(id, "stall=300"), -1);
    EXPECT_EQ(ivxsim_fault(id + 100, "clear"), -1);
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
    libusb_device_handle* h2 = nullptr;
    // Opening works, so the valid fail_open in front of "bogus" was not applied either.
    EXPECT_EQ(libusb_open(list[0], &h2), 0);
    handles.push_back(h2);
    libusb_free_device_list(list, 1);
}

TEST(SimErrors, NamesAreTheLibraryNames)
{
    struct Case {
        int code;
        const char* name;
    } cases[] = {
        {0, "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED"},
        {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO"},
        {LIBUSB_ERROR_INVALID_PARAM, "LIBUSB_ERROR_INVALID_PARAM"},
        {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS"},
        {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE"},
        {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND"},
        {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY"},
        {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT"},
        {LIBUSB_ERROR_OVERFLOW, "LIBUSB_ERROR_OVERFLOW"},
        {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE"},
        {LIBUSB_ERROR_INTERRUPTED, "LIBUSB_ERROR_INTERRUPTED"},
        {LIBUSB_ERROR_NO_MEM, "LIBUSB_ERROR_NO_MEM"},
        {LIBUSB_ERROR_NOT_SUPPORTED, "LIBUSB_ERROR_NOT_SUPPORTED"},
        {LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER"},
        {LIBUSB_TRANSFER_ERROR, "LIBUSB_TRANSFER_ERROR"},
        {LIBUSB_TRANSFER_TIMED_OUT, "LIBUSB_TRANSFER_TIMED_OUT"},
        {LIBUSB_TRANSFER_CANCELLED, "LIBUSB_TRANSFER_CANCELLED"},
        {LIBUSB_TRANSFER_STALL, "LIBUSB_TRANSFER_STALL"},
        {LIBUSB_TRANSFER_NO_DEVICE, "LIBUSB_TRANSFER_NO_DEVICE"},
        {LIBUSB_TRANSFER_OVERFLOW, "LIBUSB_TRANSFER_OVERFLOW"},
        {7, "**UNKNOWN**"},
        {-13, "**UNKNOWN**"},
        {-100, "**UNKNOWN**"},
    };
    // One function names both the negative error codes and the positive transfer statuses, which
    // share 0. The values 7, -13 and -100 lie just outside the known codes.
    for (const Case& c : cases)
        EXPECT_STREQ(libusb_error_name(c.code), c.name) << c.code;
    EXPECT_STRNE(libusb_strerror(LIBUSB_ERROR_PIPE), libusb_strerror(LIBUSB_ERROR_IO));
    const libusb_version* v = libusb_get_version();
    // Packs the version as major * 10000 + minor * 100 + micro, so 10026 is 1.0.26.
    EXPECT_EQ(v->major * 10000 + v->minor * 100 + v->micro, 10026);
}

TEST(SimControlApi, SpecsAndSettingsAreCheckedAndIdsNotReused)
{
    ivxsim_reset();
    testing::internal::CaptureStderr();
    // An unknown instrument type adds nothing, returns -1 and is named on stderr, which is why the
    // call runs under capture.
    EXPECT_EQ(ivxsim_add("toaster"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("toaster"), std::string::npos);
    int a = add_test_model();
    EXPECT_EQ(ivxsim_set(a, "serial=NEW"), 0);
    EXPECT_EQ(ivxsim_set(a, "colour=red"), -1);
    EXPECT_EQ(ivxsim_set(a, "serial"), -1);
    EXPECT_EQ(ivxsim_counter(a, "in_flight"), 0);
    EXPECT_EQ(ivxsim_counter(a, "bogus"), -1);
    EXPECT_EQ(ivxsim_stream_start_us(a), -1); // never streamed
    ivxsim_reset();
    EXPECT_EQ(ivxsim_set(a, "serial=X"), -1);
    // Ids keep rising across a reset, so an old id cannot reach an instrument added later.
    EXPECT_GT(add_test_model(), a);
    ivxsim_reset();
}

TEST(SimControlApi, FrameCounterIsSettableAndWraps)
{
    ivxsim_reset();
    ivxsim_set_speedup(0); // paced time stands still
    // The counter has 14 bits: 16383 is its highest value, and 16384 + 5 comes back as 5.
    ivxsim_set_frame(16383);
    EXPECT_EQ(ivxsim_frame(), 16383u);
    ivxsim_set_frame(16384 + 5);
    EXPECT_EQ(ivxsim_frame(), 5u);

    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    add_test_model();
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1209, 0x0001);
    ASSERT_NE(h, nullptr);
    unsigned char f[2];
    ASSERT_EQ(libusb_control_transfer(h, 0xC0, rq_frame, 0, 0, f, 2, 100), 2);
    EXPECT_EQ(f[0] | f[1] << 8, 5); // the model sees the same counter

    // 8000 per paced second: at speed-up 1000, 20 ms of real time are 160000 frames.
    ivxsim_set_speedup(1000);
    // In exactly 20 ms the counter wraps 9 times (147456 frames) and moves on by 12544. It may end
    // up below `before`, so the checks are for a difference and for the range, not for growth.
    unsigned before = ivxsim_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(ivxsim_frame(), before);
    EXPECT_LT(ivxsim_frame(), 16384u);
    libusb_close(h);
    libusb_exit(ctx);
    ivxsim_reset();
}

// The bus reads its environment once, on first use, so this runs in a fresh process.
TEST(SimEnvironment, DevicesAndSpeedupAreReadOnFirstUse)
{
    // The threadsafe style runs the test binary again for the child, so the bus there has not yet
    // read its environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The device list is split at semicolons: the empty piece is skipped, blanks around names are
    // ignored, and "bogus" is refused with a message on stderr, which leaves 2 instruments. The
    // child exits with 0 only if all its checks hold, and the parent also looks for "bogus" in its
    // stderr.
    EXPECT_EXIT(
        {
            setenv("IVXSIM_DEVICES",
                   " wren serial=ENVWREN0000000000000000000000000000001 fw=1.0 ;; heron ;bogus", 1);
            setenv("IVXSIM_SPEEDUP", "0", 1);
            libusb_context* ctx = nullptr;
            libusb_init(&ctx);
            libusb_device** list = nullptr;
            ssize_t n = libusb_get_device_list(ctx, &list);
            unsigned frame = ivxsim_frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            bool frozen = ivxsim_frame() == frame;
            libusb_device_handle* h = nullptr;
            unsigned char serial[64] = {0};
            if (n == 2 && libusb_open(list[0], &h) == 0) {
                // If the count or the open is wrong, `serial` stays all zeros and the comparison
                // below fails.
                libusb_get_string_descriptor_ascii(h, 3, serial, sizeof serial);
                libusb_close(h);
            }
            libusb_free_device_list(list, 1);
            libusb_exit(ctx);
            bool ok = n == 2 && frozen &&
                      std::string(reinterpret_cast<char*>(serial)) ==
                          "ENVWREN0000000000000000000000000000001";
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "bogus");
}

// Uses the real library leaves undefined: each one aborts with one line on stderr.
TEST(SimMisuse, UndefinedUsesAbortWithOneLine)
{
    // Each act runs in a child process, so its abort ends the child and not the test run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Built inside each act, hence in the child. It has no destructor, because the misuse under
    // test is meant to end the process before any clean-up.
    struct Setup {
        libusb_context* ctx = nullptr;
        libusb_device* dev = nullptr;
        libusb_device_handle* h = nullptr;
        libusb_transfer* t = nullptr;
        unsigned char buf[8] = {0};
        Setup(bool open)
        {
            ivxsim_reset();
            libusb_init(&ctx);
            add_test_model();
            libusb_device** list = nullptr;
            libusb_get_device_list(ctx, &list);
            // Its own reference keeps the device alive once the list is freed, and is then the
            // only one unless a handle is opened.
            dev = libusb_ref_device(list[0]);
            libusb_free_device_list(list, 1);
            // Without a handle the transfer is filled with a null one; the cases that pass false
            // do not submit it.
            if (open)
                libusb_open(dev, &h);
            t = libusb_alloc_transfer(0);
            // The stream never starts, so the transfer stays in flight.
            libusb_fill_bulk_transfer(t, h, 0x81, buf, sizeof buf, nullptr, nullptr, 0);
        }
    };
    struct Case {
        const char* name;
        std::function<void()> act;
        const char* message;
    } cases[] = {
        {"free in flight",
         [] {
             Setup s(true);
             libusb_submit_transfer(s.t);
             libusb_free_transfer(s.t);
         },
         "free_transfer on a transfer in flight"},
        {"resubmit in flight",
         [] {
             Setup s(true);
             libusb_submit_transfer(s.t);
             libusb_submit_transfer(s.t);
         },
         "already in flight"},
        {"close in flight",
         [] {
             Setup s(true);
             libusb_submit_transfer(s.t);
             libusb_close(s.h);
         },
         "libusb_close with 1 transfer"},
        {"device after last unref",
         [] {
             // No handle is opened here, since an open handle would keep the device alive beyond
             // this unref.
             Setup s(false);
             libusb_unref_device(s.dev);
             libusb_ref_device(s.dev);
         },
         "after its last libusb_unref_device"},
        {"handle after close",
         [] {
             Setup s(true);
             // The transfer was filled but not submitted, so this close is allowed and the abort
             // comes from the claim after it.
             libusb_close(s.h);
             libusb_claim_interface(s.h, 0);
         },
         "used after libusb_close"},
        {"exit with open handle",
         [] {
             Setup s(true);
             // Gives up the test's own device reference first, which leaves the open handle as
             // what libusb_exit has to complain about.
             libusb_unref_device(s.dev);
             libusb_exit(s.ctx);
         },
         "libusb_exit with 1 device handle"},
        {"exit with referenced device",
         [] {
             Setup s(false);
             libusb_exit(s.ctx);
         },
         "libusb_exit with 1 device"},
        {"default context before init",
         [] {
             // A null context means the default one, which nobody has initialised in this child.
             ivxsim_reset();
             libusb_device** l;
             libusb_get_device_list(nullptr, &l);
         },
         "before libusb_init"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected text is a regular expression: the common prefix, anything in between, then
        // the case's own message.
        EXPECT_DEATH(c.act(), std::string("ivxsim: misuse: .*") + c.message);
    }
}

} // namespace
