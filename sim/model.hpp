// What an instrument model answers to the virtual bus's transport. One model object per
// virtual instrument; the transport calls it with the bus lock held, so models keep no
// locks. Models see paced time only (seconds since the bus was created, already scaled by
// the speed-up) and never block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "drive_record.hpp"

namespace ivxsim {

// The bus clock as the transport hands it to a model.
struct BusTime {
    double t;       // paced seconds since the bus was created
    uint16_t frame; // 14-bit microframe counter (8000 per paced second, wraps at 16384)
};

struct ControlRequest {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

// The stream of sample instants an instrument is producing right now.
struct StreamState {
    bool running = false;    // false: bulk transfers wait (or run into their timeout)
    double rate = 0;         // sample instants per paced second
    double t0 = 0;           // paced time at which sample 0 of this stream is taken
    uint64_t generation = 0; // changes whenever a new stream starts; cursors restart at 0
};

class Model {
public:
    virtual ~Model() = default;

    // One control request (not the standard string descriptors, which the transport answers
    // from serial()). Device-to-host: write at most wLength bytes into data and return their
    // count. Host-to-device: data holds wLength bytes (or is null for wLength 0); return 0.
    // A negative libusb error code refuses the request (LIBUSB_ERROR_PIPE is a stall).
    virtual int control(const ControlRequest& req, unsigned char* data, const BusTime& now) = 0;
    virtual void set_alt_setting(int interface, int alt, const BusTime& now) = 0;

    virtual StreamState stream(const BusTime& now) const = 0;
    // Whether bulk transfers are accepted at all (WREN: alternate setting 1 selected). When
    // false the transport completes bulk transfers with LIBUSB_TRANSFER_STALL.
    virtual bool bulk_ready() const = 0;
    // Alternate settings of interface 0 that the configuration descriptor lists (each with
    // both bulk endpoints); a host stack refuses to select one it does not list.
    virtual unsigned alt_settings() const { return 1; }

    // Packet geometry of the two bulk endpoints (IN 0x81, OUT 0x02).
    virtual unsigned in_packet_bytes() const = 0;
    virtual unsigned in_packet_samples() const = 0;
    virtual unsigned out_packet_bytes() const = 0;
    virtual unsigned out_packet_samples() const = 0;

    // Output codes for sample instants first.. of the current stream (whole packets).
    virtual void consume_out(const unsigned char* buf, size_t len, uint64_t first_sample) = 0;
    // Measured codes for sample instants first.. (whole packets): each channel's load model
    // turns the output code in force at that sample into the measured values.
    virtual void produce_in(unsigned char* buf, size_t len, uint64_t first_sample) = 0;

    // key=value settings of a description after construction (load_a, noise, drop, ...); false for
    // a key the model does not know or a bad value.
    virtual bool set(const std::string& key, const std::string& value) = 0;

    // Instants of the current stream held for lack of output data (they shift every later
    // output sample), and in all streams since the model was made.
    virtual uint64_t out_shift() const { return 0; }
    virtual uint64_t out_held() const { return 0; }

    // What the instrument drove, per instant (kept while the `record` setting is 1).
    DriveRecord driven;

    // Identity the transport needs for descriptors.
    virtual uint16_t vendor_id() const = 0;
    virtual uint16_t product_id() const = 0;
    virtual const std::string& serial() const = 0;
};

// Builds a model from a description entry ("wren serial=... fw=2.06 load_a=1000@0"); null with a
// message in *error for a description that cannot be parsed.
std::unique_ptr<Model> make_model(const std::string& description, std::string* error);

} // namespace ivxsim
