// Small helpers for driving an instrument model directly: build one from a description, send it
// control requests, and read 16-bit big-endian codes out of packets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model.hpp"

namespace ivxsim::test {

inline std::unique_ptr<Model> build(const std::string& description)
{
    std::string error;
    auto model = make_model(description, &error);
    EXPECT_TRUE(model) << description << ": " << error;
    return model;
}

struct Reply {
    int rc;
    std::vector<uint8_t> bytes;
};

// A device-to-host request (bmRequestType 0xC0); bytes holds what the model wrote.
inline Reply ask(Model& m, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                 BusTime now = {0.0, 0})
{
    std::vector<uint8_t> data(length, 0xEE);
    int rc = m.control({0xC0, request, value, index, length}, data.data(), now);
    data.resize(rc > 0 ? size_t(rc) : 0);
    return {rc, data};
}

// A host-to-device request (bmRequestType 0x40) without data.
inline int tell(Model& m, uint8_t request, uint16_t value, uint16_t index, BusTime now = {0.0, 0})
{
    return m.control({0x40, request, value, index, 0}, nullptr, now);
}

inline std::vector<uint8_t> text_bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.c_str(), s.c_str() + s.size() + 1);
}

inline uint16_t be16(const std::vector<uint8_t>& buf, size_t offset)
{
    return uint16_t(buf[offset] << 8 | buf[offset + 1]);
}

inline void put_be16(std::vector<uint8_t>& buf, size_t offset, uint16_t v)
{
    buf[offset] = uint8_t(v >> 8);
    buf[offset + 1] = uint8_t(v);
}

} // namespace ivxsim::test
