// The USB/IP wire format: the operation records of the device list and import exchange and
// the URB command and reply headers, all fields in network byte order. Plain records with
// their sizes checked; the byte order is turned at the edges with be32/put_be32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ivxsim {
namespace usbip {

constexpr uint16_t protocol_version = 0x0111;
constexpr uint16_t op_req_devlist = 0x8005;
constexpr uint16_t op_rep_devlist = 0x0005;
constexpr uint16_t op_req_import = 0x8003;
constexpr uint16_t op_rep_import = 0x0003;

constexpr uint32_t cmd_submit = 1;
constexpr uint32_t cmd_unlink = 2;
constexpr uint32_t ret_submit = 3;
constexpr uint32_t ret_unlink = 4;

constexpr uint32_t dir_out = 0;
constexpr uint32_t dir_in = 1;

// Speeds as the kernel numbers them (enum usb_device_speed).
constexpr uint32_t speed_high = 3;

inline uint16_t be16(const unsigned char* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t be32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put_be16(unsigned char* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put_be32(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// version, code, status: the start of every operation record.
struct OpHeader {
    unsigned char version[2];
    unsigned char code[2];
    unsigned char status[4];
};
static_assert(sizeof(OpHeader) == 8, "op header");

// One exported device as the device list and the import reply describe it.
struct UsbDevice {
    char path[256];
    char busid[32];
    unsigned char busnum[4];
    unsigned char devnum[4];
    unsigned char speed[4];
    unsigned char idVendor[2];
    unsigned char idProduct[2];
    unsigned char bcdDevice[2];
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bConfigurationValue;
    uint8_t bNumConfigurations;
    uint8_t bNumInterfaces;
};
static_assert(sizeof(UsbDevice) == 312, "usb device record");

// One interface of a device in the device list.
struct UsbInterface {
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t padding;
};
static_assert(sizeof(UsbInterface) == 4, "usb interface record");

// The header of all four URB messages: command, seqnum, devid, direction, ep, then 28 bytes
// whose meaning depends on the command.
constexpr size_t urb_header_size = 48;

struct SubmitCommand {
    uint32_t seqnum;
    uint32_t devid;
    uint32_t direction;
    uint32_t ep;
    uint32_t transfer_flags;
    uint32_t transfer_buffer_length;
    uint32_t start_frame;
    uint32_t number_of_packets;
    uint32_t interval;
    unsigned char setup[8];
};

// Reads the command word and, for a submission, its fields; for an unlink, unlink_seqnum
// lands in `transfer_flags`' place and is returned through *unlink_seqnum.
inline uint32_t parse_urb_header(const unsigned char* h, SubmitCommand* c, uint32_t* unlink_seqnum)
{
    c->seqnum = be32(h + 4);
    c->devid = be32(h + 8);
    c->direction = be32(h + 12);
    c->ep = be32(h + 16);
    c->transfer_flags = be32(h + 20);
    c->transfer_buffer_length = be32(h + 24);
    c->start_frame = be32(h + 28);
    c->number_of_packets = be32(h + 32);
    c->interval = be32(h + 36);
    std::memcpy(c->setup, h + 40, 8);
    *unlink_seqnum = c->transfer_flags;
    return be32(h);
}

// The reply header: RET_SUBMIT (status, actual length) or RET_UNLINK (status only).
inline void put_reply_header(unsigned char* h, uint32_t command, uint32_t seqnum, int32_t status,
                             uint32_t actual_length)
{
    std::memset(h, 0, urb_header_size);
    put_be32(h, command);
    put_be32(h + 4, seqnum);
    put_be32(h + 20, uint32_t(status));
    put_be32(h + 24, actual_length);
}

} // namespace usbip
} // namespace ivxsim
