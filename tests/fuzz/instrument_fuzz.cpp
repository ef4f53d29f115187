// libFuzzer target: a hostile instrument on the virtual bus. The input scripts its answers to
// the requests a session and the drivers read (the serial number's string descriptor, the
// identity and version texts, the HERON's version descriptor and calibration record, the
// WREN's frame counter): any bytes of any length, or a stall. A session then finds it, adds
// it to the run set and runs it, beside a well-behaved WREN when the input asks (so that the
// start frames are synchronised). Nothing may crash, hang or read beyond what was sent, and
// the HERON's calibration and timer period in use stay ones the driver can work with.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_heron.hpp"
#include "fuzz_support.hpp"
#include "ivxsim.h"
#include "libivx.hpp"

namespace {

struct Request {
    unsigned request, value, index;
};
// The serial number, hardware and firmware texts, the HERON's build identifier and version
// descriptor, its calibration record, the WREN's frame counter.
const Request requests[] = {
    {0x06, 0x0303, 0x0409}, {0x00, 0, 0}, {0x00, 0, 1}, {0x00, 0, 2},
    {0x00, 0, 0xFF},        {0xE0, 0, 0}, {0x6F, 0, 0},
};
const unsigned stallable[] = {0x00, 0x06, 0x15, 0x6F, 0xE0};
const unsigned char cal_magic[4] = {0x49, 0x43, 0x41, 0x4c}; // "ICAL"

std::string fault_words(FuzzedDataProvider& in)
{
    std::string words;
    for (const Request& r : requests) {
        if (!in.ConsumeBool())
            continue;
        std::vector<unsigned char> bytes;
        // A calibration record of random bytes would almost never start with the magic, and
        // its fields would never be taken: start it with the magic, whole or cut.
        if (r.request == 0xE0)
            bytes.assign(cal_magic, cal_magic + in.ConsumeIntegralInRange<size_t>(0, 4));
        const size_t n = in.ConsumeIntegralInRange<size_t>(0, 255 - bytes.size());
        const std::vector<unsigned char> rest = in.ConsumeBytes<unsigned char>(n);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        words += ivxfuzz::reply_word(r.request, r.value, r.index, bytes) + " ";
    }
    for (unsigned rq : stallable)
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
            words += "stall=" + std::to_string(rq) + " ";
    return words;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = (ivxfuzz::quiet_library(), true);
    (void)quiet;
    FuzzedDataProvider in(data, size);
    ivxsim_reset();
    ivxsim_set_speedup(0);

    const bool heron = in.ConsumeBool();
    const bool companion = in.ConsumeBool();
    const bool stream = in.ConsumeBool();
    // Slow rates keep the transfers small: the run is here for the identity the instrument
    // gave, not for the stream (which the decode targets cover).
    const uint64_t rate = in.ConsumeIntegralInRange<uint64_t>(100, 12000);
    const uint64_t samples = in.ConsumeIntegralInRange<uint64_t>(1, 300);
    const int id = ivxsim_add(heron ? "heron serial=HOSTILE" : "wren serial=HOSTILE");
    FUZZ_CHECK(id > 0);
    FUZZ_CHECK(ivxsim_fault(id, fault_words(in).c_str()) == 0);
    if (companion)
        FUZZ_CHECK(ivxsim_add("wren serial=COMPANION") > 0);

    {
        ivx::Session session;
        session.update_available_devices();
        for (auto& d : session.m_available_devices) {
            ivx::Device* dev = session.add_device(d.get());
            FUZZ_CHECK(dev != nullptr);
            // The identity fields are strings whatever the instrument sent.
            FUZZ_CHECK(strnlen(dev->serial(), 32) < 32);
            FUZZ_CHECK(strnlen(dev->fwver(), 32) < 32);
            FUZZ_CHECK(strnlen(dev->hwver(), 32) < 32);
            // Whatever record came, the gains in use are programmed ones (no division by 0
            // in the decoder) and the limit is one the instrument knows.
            if (auto* h = dynamic_cast<ivx::HERON_Device*>(dev)) {
                for (uint32_t gain :
                     {uint32_t(h->m_cal.current_gain_a), uint32_t(h->m_cal.current_gain_b)})
                    FUZZ_CHECK(gain != 0 && gain != 0xFFFFFFFF);
                FUZZ_CHECK(h->m_current_limit == 200 || h->m_current_limit == 2000);
            }
            dev->set_mode(0, 1);
            dev->set_mode(1, 2);
        }
        if (stream && !session.m_devices.empty()) {
            session.configure(rate);
            // Whatever minimum period the descriptor announced: a period the timer request
            // carries, and transfers of at least one packet.
            for (const auto& dev : session.run_set())
                if (auto* h = dynamic_cast<ivx::HERON_Device*>(dev.get())) {
                    FUZZ_CHECK(h->m_xmega_per >= 1 && h->m_xmega_per <= 65535);
                    FUZZ_CHECK(h->m_packets_per_transfer >= 1);
                }
            session.run(samples);
        }
    }
    ivxsim_reset();
    return 0;
}
