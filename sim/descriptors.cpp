// The standard USB descriptors of a virtual instrument, serialised as a device sends them.
// One configuration with interface 0 (vendor class); each of its alternate settings has the
// two bulk endpoints, so bulk transfers are accepted or stalled by the model, not refused by
// the host's USB stack for a missing endpoint.
#include "descriptors.hpp"

#include <cstring>
#include <string>

namespace ivxsim {
namespace {

// These serve both as the bLength bytes and as the terms of the total length, so the two cannot
// disagree.
constexpr size_t config_size = 9, interface_size = 9, endpoint_size = 7;

void put_le16(unsigned char* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Goes through fill_device_descriptor so that the raw bytes and the libusb struct show the same
// values. Fields are written one by one because USB is little-endian whatever the host's byte
// order.
size_t device_bytes(const Model& model, unsigned char* d)
{
    libusb_device_descriptor dd;
    fill_device_descriptor(model, &dd);
    d[0] = dd.bLength;
    d[1] = dd.bDescriptorType;
    put_le16(d + 2, dd.bcdUSB);
    d[4] = dd.bDeviceClass;
    d[5] = dd.bDeviceSubClass;
    d[6] = dd.bDeviceProtocol;
    d[7] = dd.bMaxPacketSize0;
    put_le16(d + 8, dd.idVendor);
    put_le16(d + 10, dd.idProduct);
    put_le16(d + 12, dd.bcdDevice);
    d[14] = dd.iManufacturer;
    d[15] = dd.iProduct;
    d[16] = dd.iSerialNumber;
    d[17] = dd.bNumConfigurations;
    return LIBUSB_DT_DEVICE_SIZE;
}

size_t configuration_bytes(const Model& model, unsigned char* d)
{
    const unsigned alts = model.alt_settings();
    // Each alternate setting adds 9 + 2 * 7 = 23 bytes, so two of them give 9 + 46 = 55. The host
    // uses this total to fetch the whole block, so it must match what the loop below writes.
    const size_t total = config_size + alts * (interface_size + 2 * endpoint_size);
    unsigned char* p = d;
    *p++ = config_size;
    *p++ = LIBUSB_DT_CONFIG;
    put_le16(p, uint16_t(total));
    p += 2;
    *p++ = 1;    // bNumInterfaces
    *p++ = 1;    // bConfigurationValue
    *p++ = 0;    // iConfiguration
    *p++ = 0x80; // bus powered
    *p++ = 250;  // 500 mA
    for (unsigned alt = 0; alt < alts; ++alt) {
        *p++ = interface_size;
        *p++ = LIBUSB_DT_INTERFACE;
        *p++ = 0; // bInterfaceNumber
        *p++ = uint8_t(alt);
        *p++ = 2; // bNumEndpoints
        *p++ = LIBUSB_CLASS_VENDOR_SPEC;
        *p++ = 0;
        *p++ = 0;
        *p++ = 0; // iInterface
        for (uint8_t ep : {bulk_in_endpoint, bulk_out_endpoint}) {
            *p++ = endpoint_size;
            *p++ = LIBUSB_DT_ENDPOINT;
            *p++ = ep;
            *p++ = LIBUSB_TRANSFER_TYPE_BULK;
            put_le16(p, bulk_max_packet);
            p += 2;
            *p++ = 0; // bInterval
        }
    }
    return total;
}

size_t serial_bytes(const Model& model, unsigned char* d)
{
    const std::string& s = model.serial();
    // The length byte counts 2 header bytes plus 2 per character. At 126 characters it is 254; one
    // more would make 256, which does not fit in a byte. Longer serials are cut.
    size_t chars = s.size() < 126 ? s.size() : 126;
    d[0] = static_cast<unsigned char>(2 + 2 * chars);
    d[1] = LIBUSB_DT_STRING;
    // Each byte becomes one UTF-16LE unit with a zero high byte, so "AB1" takes 8 bytes.
    for (size_t i = 0; i < chars; ++i) {
        d[2 + 2 * i] = static_cast<unsigned char>(s[i]);
        d[3 + 2 * i] = 0;
    }
    return d[0];
}

} // namespace

void fill_device_descriptor(const Model& model, libusb_device_descriptor* d)
{
    // Clearing first leaves the subclass and protocol, which are not set below, at zero.
    std::memset(d, 0, sizeof *d);
    d->bLength = LIBUSB_DT_DEVICE_SIZE;
    d->bDescriptorType = LIBUSB_DT_DEVICE;
    d->bcdUSB = 0x0200;
    d->bDeviceClass = LIBUSB_CLASS_PER_INTERFACE;
    d->bMaxPacketSize0 = 64;
    d->idVendor = model.vendor_id();
    d->idProduct = model.product_id();
    d->bcdDevice = 0x0100;
    // Index 0 means there is no such string; descriptor_reply likewise stalls for every string but
    // the language table and the serial.
    d->iManufacturer = 0;
    d->iProduct = 0;
    d->iSerialNumber = serial_string_index;
    d->bNumConfigurations = 1;
}

int descriptor_reply(const Model& model, uint16_t wValue, unsigned char* data, uint16_t wLength)
{
    // Large enough for the longest string, 254 bytes, and for a configuration of up to 10
    // alternate settings, 9 + 10 * 23 = 239.
    unsigned char d[256];
    size_t n = 0;
    const unsigned type = wValue >> 8, index = wValue & 0xff;
    if (type == LIBUSB_DT_DEVICE && index == 0) {
        n = device_bytes(model, d);
    } else if (type == LIBUSB_DT_CONFIG && index == 0) {
        n = configuration_bytes(model, d);
    } else if (type == LIBUSB_DT_STRING && index == 0) {
        const unsigned char langs[4] = {4, LIBUSB_DT_STRING, 0x09, 0x04};
        std::memcpy(d, langs, sizeof langs);
        n = sizeof langs;
    } else if (type == LIBUSB_DT_STRING && index == serial_string_index) {
        n = serial_bytes(model, d);
    } else {
        return LIBUSB_ERROR_PIPE;
    }
    // Hosts often ask for the 9-byte configuration header first to learn the total length, so a
    // short wLength is normal and yields the leading bytes. With wLength 0, data is not touched.
    if (n > wLength)
        n = wLength;
    if (n)
        std::memcpy(data, d, n);
    return int(n);
}

} // namespace ivxsim
