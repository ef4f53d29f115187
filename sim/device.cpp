// Devices and handles of the virtual libusb-1.0: device lists with reference counting,
// device descriptors, open and close, interfaces and alternate settings, and ASCII string
// descriptors. A device object lives per context and instrument; after its last unref it
// stays behind as a tombstone so that a later use is caught as misuse instead of corrupting.
#include "transport.hpp"

#include "descriptors.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace ivxsim;

namespace ivxsim {

// The tombstone test comes before the general magic test, so a device used after its last unref is
// reported as such and not as a foreign pointer. Callers in these files hold the bus lock, since
// unref_locked rewrites magic under it.
void check_device(libusb_device* dev)
{
    if (!dev)
        misuse("NULL libusb_device");
    if (dev->magic == kDevDead)
        misuse("libusb_device used after its last libusb_unref_device");
    if (dev->magic != kDevMagic)
        misuse("not a libusb_device (or its context has exited)");
}

void check_handle(libusb_device_handle* h)
{
    if (!h)
        misuse("NULL libusb_device_handle");
    if (h->magic == kHandleClosed)
        misuse("libusb_device_handle used after libusb_close");
    if (h->magic != kHandleMagic)
        misuse("not a libusb_device_handle (or its context has exited)");
}

// Gives one live object per context and instrument, so repeated device lists return equal
// pointers. Tombstones fail the magic test and are passed over: if the last reference went and the
// instrument is listed again, a new object is made at a new address.
libusb_device* device_for(libusb_context* ctx, const std::shared_ptr<Instrument>& inst)
{
    for (libusb_device* d : ctx->devices)
        if (d->magic == kDevMagic && d->inst == inst)
            return d;
    // The count starts at 0 and the caller adds its own reference. An object nobody references yet
    // is still live and is found again by the next call.
    auto* d = new libusb_device{kDevMagic, ctx, inst, 0};
    ctx->devices.push_back(d);
    return d;
}

// Gives back one reference; the bus lock must be held. With refs at 2 it drops to 1 and nothing
// else happens; at 1 it reaches 0 and the device becomes a tombstone.
void unref_locked(libusb_device* dev)
{
    if (--dev->refs > 0)
        return;
    // The object stays in ctx->devices, where check_device can still read its magic; just the
    // share in the instrument is released.
    dev->magic = kDevDead;
    dev->inst.reset();
}

void fill_device_descriptor(const Instrument& inst, libusb_device_descriptor* d)
{
    fill_device_descriptor(*inst.model, d);
}

} // namespace ivxsim

namespace {

// Relies on the reference that libusb_open took for the handle: as long as references balance, the
// device still has its instrument until libusb_close.
Instrument& inst_of(libusb_device_handle* h)
{
    return *h->dev->inst;
}

} // namespace

extern "C" {

// Returns the number of instruments and an array the caller hands back to libusb_free_device_list.
// With two instruments the array has three slots, the last one NULL, and the result is 2.
ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    ctx = ctx_of(ctx);
    if (!list)
        return LIBUSB_ERROR_INVALID_PARAM;
    size_t n = b.instruments.size();
    // calloc leaves the extra slot NULL, and libusb_free_device_list depends on that end mark to
    // stop its walk.
    auto** out = static_cast<libusb_device**>(std::calloc(n + 1, sizeof(libusb_device*)));
    if (!out)
        return LIBUSB_ERROR_NO_MEM;
    for (size_t i = 0; i < n; ++i) {
        out[i] = device_for(ctx, b.instruments[i]);
        // This reference belongs to the list entry. It is given back by libusb_free_device_list
        // with unref_devices set, or by the caller's own libusb_unref_device.
        out[i]->refs++;
    }
    *list = out;
    return static_cast<ssize_t>(n);
}

// With unref_devices 0 just the array goes and the caller keeps one reference per entry. The lock
// is needed for the counts, not for freeing the array.
void libusb_free_device_list(libusb_device** list, int unref_devices)
{
    if (!list)
        return;
    if (unref_devices) {
        Bus& b = bus();
        std::lock_guard<std::mutex> lk(b.lock);
        for (libusb_device** d = list; *d; ++d) {
            check_device(*d);
            unref_locked(*d);
        }
    }
    std::free(list);
}

libusb_device* libusb_ref_device(libusb_device* dev)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_device(dev);
    dev->refs++;
    return dev;
}

void libusb_unref_device(libusb_device* dev)
{
    if (!dev)
        return; // as libusb: unref of NULL does nothing
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_device(dev);
    unref_locked(dev);
}

int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_device(dev);
    if (!desc)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (dev->inst->faults.fail_descriptor)
        return LIBUSB_ERROR_IO;
    fill_device_descriptor(*dev->inst, desc);
    return 0;
}

// All instruments sit on one virtual bus, so they are told apart by address; the device is still
// checked, to catch misuse.
uint8_t libusb_get_bus_number(libusb_device* dev)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_device(dev);
    return 1;
}

uint8_t libusb_get_device_address(libusb_device* dev)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_device(dev);
    return dev->inst->address;
}

// Takes no lock itself: the bus lock is a plain std::mutex, and the called function locks it, so
// locking here too would deadlock.
uint8_t libusb_get_port_number(libusb_device* dev)
{
    return libusb_get_device_address(dev);
}

int libusb_get_device_speed(libusb_device* dev)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_device(dev);
    return LIBUSB_SPEED_HIGH;
}

int libusb_get_max_packet_size(libusb_device* dev, unsigned char endpoint)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_device(dev);
    return endpoint == 0x81 || endpoint == 0x02 ? 512 : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_open(libusb_device* dev, libusb_device_handle** handle)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_device(dev);
    if (!handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    Instrument& inst = *dev->inst;
    // Logged before any refusal, so failed attempts show in the instrument's log too.
    log_line(inst, "open");
    if (!inst.present)
        return LIBUSB_ERROR_NO_DEVICE;
    if (inst.faults.fail_open)
        return LIBUSB_ERROR_ACCESS;
    // A counted fault: with fail_open_left at 2, two opens fail with LIBUSB_ERROR_ACCESS and the
    // third succeeds. fail_open above refuses for as long as it is set and leaves this count
    // alone.
    if (inst.faults.fail_open_left > 0) {
        inst.faults.fail_open_left--;
        return LIBUSB_ERROR_ACCESS;
    }
    auto* h = new libusb_device_handle{kHandleMagic, dev};
    // The handle holds its own reference, so the caller may free the device list or unref the
    // device right after opening.
    dev->refs++;
    dev->ctx->handles.push_back(h);
    *handle = h;
    return 0;
}

// Opens the first matching device that can be opened; if a match refuses, the search goes on to
// the next. Descriptor and open errors are not passed on, the result is then NULL. It must run
// without the bus lock, which the functions it calls take themselves.
libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vendor_id,
                                                      uint16_t product_id)
{
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle* h = nullptr;
    for (ssize_t i = 0; i < n && !h; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vendor_id &&
            d.idProduct == product_id && libusb_open(list[i], &h) != 0)
            h = nullptr;
    }
    // If listing failed, n is negative, the loop did not run and list is still NULL, which this
    // call accepts. Otherwise an opened device survives the unref through the handle's reference.
    libusb_free_device_list(list, 1);
    return h;
}

void libusb_close(libusb_device_handle* h)
{
    if (!h)
        return;
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_handle(h);
    // The count falls when event handling delivers a transfer, not when it completes. A cancelled
    // transfer whose callback has not run yet therefore still counts as in flight.
    if (h->in_flight) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "libusb_close with %ld transfer(s) in flight", h->in_flight);
        misuse(msg);
    }
    Instrument& inst = inst_of(h);
    log_line(inst, "close");
    // Closing gives up a claim that was not released; otherwise other handles would keep getting
    // LIBUSB_ERROR_BUSY from an owner that no longer exists.
    if (inst.claimed_by == h)
        inst.claimed_by = nullptr;
    libusb_context* ctx = h->dev->ctx;
    for (auto it = ctx->handles.begin(); it != ctx->handles.end(); ++it)
        if (*it == h) {
            ctx->handles.erase(it);
            break;
        }
    // As with the real library, closing a handle wakes the thread handling events.
    ctx->interrupt = true;
    b.cv.notify_all();
    // Comes after the last use of inst, because dropping the last reference also drops the
    // device's share in the instrument.
    unref_locked(h->dev);
    h->magic = kHandleClosed;
    // The closed handle is kept with its changed magic, so that check_handle can recognise a later
    // use.
    ctx->closed.push_back(h);
}

// Adds no reference: the pointer is backed by the handle's own one, so a caller that needs the
// device after libusb_close must call libusb_ref_device.
libusb_device* libusb_get_device(libusb_device_handle* h)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_handle(h);
    return h->dev;
}

int libusb_get_configuration(libusb_device_handle* h, int* config)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_handle(h);
    if (!inst_of(h).present)
        return LIBUSB_ERROR_NO_DEVICE;
    if (config)
        *config = 1;
    return 0;
}

int libusb_claim_interface(libusb_device_handle* h, int interface_number)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_handle(h);
    Instrument& inst = inst_of(h);
    log_line(inst, "claim %d", interface_number);
    if (!inst.present)
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    // The claim is held per instrument, so it also excludes handles of other contexts. Claiming
    // again through the owning handle succeeds and changes nothing.
    if (inst.claimed_by && inst.claimed_by != h)
        return LIBUSB_ERROR_BUSY;
    inst.claimed_by = h;
    h->claimed0 = true;
    return 0;
}

int libusb_release_interface(libusb_device_handle* h, int interface_number)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_handle(h);
    Instrument& inst = inst_of(h);
    log_line(inst, "release %d", interface_number);
    if (interface_number != 0 || !h->claimed0)
        return LIBUSB_ERROR_NOT_FOUND;
    // The claim is cleared before presence is looked at: releasing on a departed instrument still
    // updates the state, and then reports LIBUSB_ERROR_NO_DEVICE.
    h->claimed0 = false;
    if (inst.claimed_by == h)
        inst.claimed_by = nullptr;
    return inst.present ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int libusb_set_interface_alt_setting(libusb_device_handle* h, int interface_number,
                                     int alternate_setting)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_handle(h);
    Instrument& inst = inst_of(h);
    log_line(inst, "alt %d %d", interface_number, alternate_setting);
    if (!inst.present)
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0 || !h->claimed0)
        return LIBUSB_ERROR_NOT_FOUND;
    BusTime t = b.time(Clock::now());
    inst.model->set_alt_setting(interface_number, alternate_setting, t);
    // The new setting may change the model's stream, so the cursors are brought in line at the
    // same instant t that the model was given.
    follow_stream(inst, t);
    // An event handler may be asleep until a due time worked out from the old stream state; waking
    // it makes it run the scheduler again.
    b.cv.notify_all();
    return 0;
}

int libusb_clear_halt(libusb_device_handle* h, unsigned char)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_handle(h);
    return inst_of(h).present ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int libusb_kernel_driver_active(libusb_device_handle* h, int)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_handle(h);
    return inst_of(h).present ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

// LIBUSB_ERROR_NOT_FOUND agrees with libusb_kernel_driver_active, which reports no driver on a
// present instrument.
int libusb_detach_kernel_driver(libusb_device_handle* h, int)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_handle(h);
    return inst_of(h).present ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_ERROR_NO_DEVICE;
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    check_handle(h);
    return 0;
}

// Reads the UTF-16LE descriptor through a control transfer and reduces it to ASCII. Index 0 is
// refused because it names the language table, not a text. The bus lock is not held here, since
// the transfer needs it.
int libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t desc_index,
                                       unsigned char* data, int length)
{
    if (desc_index == 0 || !data || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // The transport offers one language only (0x0409), so the language table is not read
    // first: the instrument's log shows the one string request.
    unsigned char raw[255];
    int r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                    static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | desc_index),
                                    0x0409, raw, sizeof raw, 1000);
    if (r < 0)
        return r;
    // Just the first r bytes of raw were written, so the length byte must not claim more than
    // arrived.
    if (r < 2 || raw[1] != LIBUSB_DT_STRING || raw[0] > r)
        return LIBUSB_ERROR_IO;
    // The length byte counts the two header bytes: 10 gives 4 characters. An odd 9 gives 3, and
    // values below 2 give zero or less, so the loop does not run.
    int units = (raw[0] - 2) / 2;
    int n = 0;
    // The bound keeps one byte for the terminating zero: with length 5 at most 4 characters are
    // copied, and with length 1 the result is an empty string and 0.
    for (int i = 0; i < units && n < length - 1; ++i) {
        unsigned lo = raw[2 + 2 * i], hi = raw[3 + 2 * i];
        // Anything beyond ASCII becomes one question mark per UTF-16 unit, so a character made of
        // a surrogate pair gives two.
        data[n++] = static_cast<unsigned char>(hi || lo > 0x7f ? '?' : lo);
    }
    data[n] = 0;
    return n;
}

} // extern "C"
