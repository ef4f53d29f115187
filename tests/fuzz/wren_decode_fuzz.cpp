// libFuzzer target: the WREN driver decodes IN transfers of any content and received length,
// and encodes any source value in any mode. The last bytes of an input choose the firmware
// family, the rate (and with it the packets per transfer), the modes and the source values;
// the first bytes are the transfer's data. Every value delivered must be a value the
// converters can mean, and exactly the packets that arrived are delivered.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <libusb.h>

#include "device_wren.hpp"
#include "fuzz_support.hpp"
#include "ivxsim.h"
#include "libivx.hpp"

namespace {

using ivx::WREN_Device;

constexpr unsigned in_packet = 2048, out_packet = 1024, samples_per_packet = 256;
const char* const families[3] = {"2.06", "1.00", "023314a*"};

// One session with a WREN of each firmware family, made once for the whole run.
struct Fixture {
    std::unique_ptr<ivx::Session> session;
    WREN_Device* devs[3] = {};
    uint64_t rate = UINT64_MAX; // none configured yet
    size_t delivered[4] = {};

    Fixture()
    {
        ivxfuzz::quiet_library();
        ivxsim_reset();
        ivxsim_set_speedup(0);
        for (const char* fw : families)
            ivxsim_add((std::string("wren serial=FUZZ") + fw + " fw=" + fw).c_str());
        session = std::make_unique<ivx::Session>();
        FUZZ_CHECK(session->update_available_devices() == 0);
        for (auto& d : session->m_available_devices)
            for (int k = 0; k < 3; ++k)
                if (std::string(d->fwver()) == families[k])
                    devs[k] = dynamic_cast<WREN_Device*>(session->add_device(d.get()));
        for (WREN_Device* d : devs) {
            FUZZ_CHECK(d != nullptr);
            for (unsigned ch = 0; ch < 2; ++ch) {
                d->signal(ch, 0)->measure_callback([this, ch](float v) {
                    FUZZ_CHECK(v >= 0.0f && v <= 5.0f);
                    ++delivered[2 * ch];
                });
                d->signal(ch, 1)->measure_callback([this, ch](float i) {
                    FUZZ_CHECK(i >= -0.24375f && i <= 0.25625f);
                    ++delivered[2 * ch + 1];
                });
            }
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture* fx = new Fixture; // reachable until exit: not a leak
    FuzzedDataProvider in(data, size);

    WREN_Device* d = fx->devs[in.ConsumeIntegralInRange<unsigned>(0, 2)];
    ivxfuzz::configure_from(in, *fx->session, fx->rate);
    const uint32_t packets = d->m_packets_per_transfer;
    FUZZ_CHECK(packets >= 1 && packets <= 49);

    // The encoder: any mode, any value, including NaN and the infinities.
    for (unsigned ch = 0; ch < 2; ++ch) {
        d->m_mode[ch].store(in.ConsumeIntegralInRange<uint32_t>(0, 3));
        d->signal(ch, 0)->source_constant(ivxfuzz::any_float(in));
        d->signal(ch, 1)->source_constant(ivxfuzz::any_float(in));
    }
    // A whole OUT transfer is up to 12544 samples of the same value: for some inputs only.
    const bool fill = in.ConsumeBool();
    std::vector<unsigned char> out(fill ? size_t(packets) * out_packet : 0);
    libusb_transfer out_t{};
    out_t.buffer = out.data();
    out_t.length = static_cast<int>(out.size());

    // The decoder: the transfer's bytes and whatever length libusb says arrived.
    ivxfuzz::InTransfer t(in, size_t(packets) * in_packet);

    std::memset(fx->delivered, 0, sizeof fx->delivered);
    d->lock();
    for (unsigned ch = 0; ch < 2; ++ch)
        (void)d->encode_out(ch);
    if (fill)
        d->fill_out_transfer(&out_t);
    d->handle_in_transfer(&t.t);
    d->unlock();

    const size_t arrived = t.arrived(in_packet, packets);
    for (size_t n : fx->delivered)
        FUZZ_CHECK(n == arrived * samples_per_packet);
    return 0;
}
