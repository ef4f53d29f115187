// libFuzzer target: the HERON driver decodes IN transfers of any content and received length
// under any calibration record the instrument may hold, and encodes any source value in any
// mode. The last bytes of an input choose the record (read through the virtual bus, as the
// driver reads it), the rate, the modes and the source values; the first bytes are the
// transfer's data. Every value delivered must be finite, and exactly the packets that
// arrived are delivered.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <libusb.h>

#include "device_heron.hpp"
#include "fuzz_support.hpp"
#include "ivxsim.h"
#include "libivx.hpp"

namespace {

using ivx::HERON_Device;

constexpr unsigned samples_per_packet = 10;
constexpr float volts_bound = (2048 + 128) * 0.00244140625f; // raw code and offset at their ends

struct Fixture {
    std::unique_ptr<ivx::Session> session;
    HERON_Device* dev = nullptr;
    int id = -1;
    uint64_t rate = UINT64_MAX; // none configured yet
    size_t delivered[4] = {};

    Fixture()
    {
        ivxfuzz::quiet_library();
        ivxsim_reset();
        ivxsim_set_speedup(0);
        id = ivxsim_add("heron serial=FUZZHERON");
        session = std::make_unique<ivx::Session>();
        FUZZ_CHECK(session->update_available_devices() == 0);
        FUZZ_CHECK(session->m_available_devices.size() == 1);
        dev =
            dynamic_cast<HERON_Device*>(session->add_device(session->m_available_devices[0].get()));
        FUZZ_CHECK(dev != nullptr);
        for (unsigned ch = 0; ch < 2; ++ch) {
            dev->signal(ch, 0)->measure_callback([this, ch](float v) {
                FUZZ_CHECK(std::fabs(v) <= volts_bound);
                ++delivered[2 * ch];
            });
            dev->signal(ch, 1)->measure_callback([this, ch](float i) {
                FUZZ_CHECK(std::isfinite(i));
                ++delivered[2 * ch + 1];
            });
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture* fx = new Fixture; // reachable until exit: not a leak
    FuzzedDataProvider in(data, size);
    HERON_Device* d = fx->dev;

    // A record that starts with the magic, so that its fields are taken (or not: the magic
    // may be cut), then any bytes after it.
    std::vector<unsigned char> record = {0x49, 0x43, 0x41, 0x4c};
    const size_t keep = in.ConsumeIntegralInRange<size_t>(0, 4);
    record.resize(keep);
    for (size_t k = in.ConsumeIntegralInRange<size_t>(0, 60); k > 0; --k)
        record.push_back(in.ConsumeIntegral<uint8_t>());
    FUZZ_CHECK(ivxsim_fault(fx->id, ivxfuzz::reply_word(0xE0, 0, 0, record).c_str()) == 0);
    d->read_calibration();
    // Keeps the request log from growing, which would make every run look like a leak to
    // the fuzzer's check (and scan the heap after every input).
    ivxsim_clear_log(fx->id);

    ivxfuzz::configure_from(in, *fx->session, fx->rate);
    const uint32_t packets = d->m_packets_per_transfer;
    FUZZ_CHECK(packets >= 1 && packets <= 5000);

    for (unsigned ch = 0; ch < 2; ++ch) {
        d->set_mode(ch, in.ConsumeIntegralInRange<uint32_t>(0, 3));
        d->signal(ch, 0)->source_constant(ivxfuzz::any_float(in));
        d->signal(ch, 1)->source_constant(ivxfuzz::any_float(in));
    }

    ivxfuzz::InTransfer t(in, size_t(packets) * sizeof(ivx::IN_packet));

    std::memset(fx->delivered, 0, sizeof fx->delivered);
    d->lock();
    for (unsigned ch = 0; ch < 2; ++ch) {
        const uint16_t code =
            d->encode_out(ch, ch == 0 ? d->m_cal.current_gain_a : d->m_cal.current_gain_b);
        FUZZ_CHECK(code <= 0xFFF);
    }
    d->handle_in_transfer(&t.t);
    d->unlock();

    const size_t arrived = t.arrived(sizeof(ivx::IN_packet), packets);
    for (size_t n : fx->delivered)
        FUZZ_CHECK(n == arrived * samples_per_packet);
    return 0;
}
