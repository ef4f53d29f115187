// What the libFuzzer targets share: the library's diagnostic lines kept off the error stream
// (the fuzzer's and the sanitizers' reports stay there), a check that ends the run as a crash
// the fuzzer records, and the hex text of the virtual bus's reply= fault word.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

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

} // namespace ivxfuzz
