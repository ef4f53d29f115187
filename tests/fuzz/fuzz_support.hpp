// What the libFuzzer targets share: the library's diagnostic lines kept off the error stream
// (the fuzzer's and the sanitizers' reports stay there), a check that ends the run as a crash
// the fuzzer records, and the hex text of the virtual bus's reply= fault word.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <libusb.h>

#include "libivx.hpp"

namespace ivxfuzz {

// Swallows whatever is written to it.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The library writes one line per event to std::cerr; at thousands of runs a second they
// would bury the fuzzer's own output.
inline void quiet_library()
{
    static NullBuffer sink;
    std::cerr.rdbuf(&sink);
}

[[noreturn]] inline void check_failed(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::ivxfuzz::check_failed(#cond, __FILE__, __LINE__))

// reply=RQ,V,I,HEX for the virtual bus: the request answered with exactly these bytes.
inline std::string reply_word(unsigned request, unsigned value, unsigned index,
                              const std::vector<unsigned char>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string word = "reply=" + std::to_string(request) + "," + std::to_string(value) + "," +
                       std::to_string(index) + ",";
    for (unsigned char b : bytes) {
        word += digits[b >> 4];
        word += digits[b & 15];
    }
    return word;
}

// Any float bit pattern: NaNs and the infinities included.
inline float any_float(FuzzedDataProvider& in)
{
    const uint32_t bits = in.ConsumeIntegral<uint32_t>();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Configures the session for a rate the input chooses (0 and rates beyond what the
// instruments run included), only when it differs from the last: configure rebuilds the
// transfer batches.
inline void configure_from(FuzzedDataProvider& in, ivx::Session& session, uint64_t& configured)
{
    const uint64_t rate = in.ConsumeIntegralInRange<uint64_t>(0, 3000000);
    if (rate != configured) {
        session.configure(rate);
        configured = rate;
    }
}

// A completed IN transfer over the rest of the input, padded to `length` bytes, whose received
// length is whatever libusb reported (any value: the drivers must not trust it blindly).
struct InTransfer {
    InTransfer(FuzzedDataProvider& in, size_t length) : actual(in.ConsumeIntegral<int32_t>())
    {
        buffer = in.ConsumeRemainingBytes<unsigned char>();
        buffer.resize(length, 0xA5);
        t.buffer = buffer.data();
        t.length = static_cast<int>(buffer.size());
        t.actual_length = actual;
        t.status = LIBUSB_TRANSFER_COMPLETED;
    }
    // Whole packets of `packet` bytes that arrived, at most `packets`.
    size_t arrived(size_t packet, size_t packets) const
    {
        return actual <= 0 ? 0 : std::min<size_t>(packets, size_t(actual) / packet);
    }

    int32_t actual;
    std::vector<unsigned char> buffer;
    libusb_transfer t{};
};

} // namespace ivxfuzz
