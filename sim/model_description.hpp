// Helpers shared by the instrument models and make_model: parsing the values of description words,
// answering a device-to-host request from bytes, and the default identity of a new
// instrument. Internal to the virtual bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model.hpp"

namespace ivxsim {

// A finite number written in full (no trailing characters).
bool parse_double(const std::string& text, double* value);
// A whole number in decimal or, with a 0x prefix, hexadecimal, at most `max`.
bool parse_uint(const std::string& text, uint64_t max, uint64_t* value);
// A whole number with an optional sign, decimal or 0x hexadecimal, within min..max.
bool parse_int(const std::string& text, int64_t min, int64_t max, int64_t* value);

// Bytes written as hex digits, two a byte ("" is no bytes), at most 255 of them.
bool parse_hex(const std::string& text, std::vector<unsigned char>* bytes);

// Copies min(wLength, n) bytes into data and returns the count.
int reply_bytes(const ControlRequest& req, unsigned char* data, const void* bytes, size_t n);
// A text reply: the characters and their terminating zero, cut to wLength.
int reply_text(const ControlRequest& req, unsigned char* data, const std::string& text);

// `prefix` followed by a counter unique in the process, zero-padded to 31 characters.
std::string default_serial(const std::string& prefix);

// Models with their default settings; make_model applies the description's words through set().
std::unique_ptr<Model> make_wren_model();
std::unique_ptr<Model> make_heron_model();

} // namespace ivxsim
