// The standard USB descriptors of a virtual instrument (device, configuration with its
// interface, alternate settings and bulk endpoints, language table and serial number),
// built from its model. Shared by the virtual libusb's transport and the USB/IP server, so
// both show the same device.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>

#include "model.hpp"

namespace ivxsim {

// The bulk endpoints every instrument has, and their packet size at high speed.
constexpr uint8_t bulk_in_endpoint = 0x81;
constexpr uint8_t bulk_out_endpoint = 0x02;
constexpr uint16_t bulk_max_packet = 512;
constexpr uint8_t serial_string_index = 3;

void fill_device_descriptor(const Model& model, libusb_device_descriptor* d);

// The reply to GET_DESCRIPTOR with this wValue (type << 8 | index), cut to wLength: the
// byte count written into data, or LIBUSB_ERROR_PIPE for a descriptor the instrument does
// not have (a real device stalls).
int descriptor_reply(const Model& model, uint16_t wValue, unsigned char* data, uint16_t wLength);

} // namespace ivxsim
