// Hotplug of the virtual libusb-1.0: registrations with their filters. Arrivals and
// departures come from ivxsim_add / ivxsim_remove (and depart_after) as queued events that
// event handling delivers; only LIBUSB_HOTPLUG_ENUMERATE calls back inside registration.
#include "transport.hpp"

using namespace ivxsim;

namespace ivxsim {

// The event must be in the registration's mask and all three filters must agree;
// LIBUSB_HOTPLUG_MATCH_ANY switches one filter off. A tombstone has no instrument to describe, so
// it matches nothing.
bool hotplug_matches(const HotplugReg& r, libusb_device* dev, libusb_hotplug_event event)
{
    if (!(r.events & event) || !dev->inst)
        return false;
    libusb_device_descriptor d;
    fill_device_descriptor(*dev->inst, &d);
    return (r.vendor == LIBUSB_HOTPLUG_MATCH_ANY || r.vendor == d.idVendor) &&
           (r.product == LIBUSB_HOTPLUG_MATCH_ANY || r.product == d.idProduct) &&
           (r.dev_class == LIBUSB_HOTPLUG_MATCH_ANY || r.dev_class == d.bDeviceClass);
}

} // namespace ivxsim

namespace {

// Descriptor ids have 16 bits, so a filter such as 0x10000 could never match and is refused at
// registration.
bool valid_id(int v)
{
    return v == LIBUSB_HOTPLUG_MATCH_ANY || (v >= 0 && v <= 0xffff);
}

// Does nothing for an unknown handle, so removing a registration twice is harmless. Needs the bus
// lock.
void deregister_locked(libusb_context* ctx, int handle)
{
    for (auto it = ctx->hotplugs.begin(); it != ctx->hotplugs.end(); ++it)
        if (it->handle == handle) {
            ctx->hotplugs.erase(it);
            return;
        }
}

} // namespace

extern "C" {

int libusb_hotplug_register_callback(libusb_context* ctx, int events, int flags, int vendor_id,
                                     int product_id, int dev_class,
                                     libusb_hotplug_callback_fn cb_fn, void* user_data,
                                     libusb_hotplug_callback_handle* callback_handle)
{
    const int all = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    if (!cb_fn || events == 0 || (events & ~all) || (flags & ~LIBUSB_HOTPLUG_ENUMERATE) ||
        !valid_id(vendor_id) || !valid_id(product_id) ||
        !(dev_class == LIBUSB_HOTPLUG_MATCH_ANY || (dev_class >= 0 && dev_class <= 0xff)))
        return LIBUSB_ERROR_INVALID_PARAM;
    Bus& b = bus();
    std::unique_lock<std::mutex> lk(b.lock);
    ctx = ctx_of(ctx);
    // Handles are handed out in rising order and not reused. Event delivery relies on this when it
    // walks the ids from 1 up to next_hotplug.
    HotplugReg reg{ctx->next_hotplug++, events,    flags, vendor_id,
                   product_id,          dev_class, cb_fn, user_data};
    ctx->hotplugs.push_back(reg);
    // Stored before the enumeration below, so a callback running inside this function can already
    // use the handle.
    if (callback_handle)
        *callback_handle = reg.handle;
    if (!(flags & LIBUSB_HOTPLUG_ENUMERATE) || !(events & LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED))
        return 0;

    // The matching devices are collected first, with a reference on each, because the lock is
    // released during callbacks and b.instruments may change meanwhile.
    std::vector<libusb_device*> present;
    for (auto& inst : b.instruments) {
        libusb_device* dev = device_for(ctx, inst);
        if (hotplug_matches(reg, dev, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)) {
            dev->refs++;
            present.push_back(dev);
        }
    }
    bool done = false;
    for (libusb_device* dev : present) {
        if (!done) {
            // The callback may call libusb functions that take the bus lock, so it must run
            // without it.
            lk.unlock();
            int r = cb_fn(ctx, dev, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, user_data);
            lk.lock();
            if (r == 1) {
                // A return value of 1 asks for removal. The loop still runs on without further
                // callbacks, to give back the references of the remaining devices.
                deregister_locked(ctx, reg.handle);
                done = true;
            }
        }
        unref_locked(dev);
    }
    return 0;
}

void libusb_hotplug_deregister_callback(libusb_context* ctx, libusb_hotplug_callback_handle handle)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    deregister_locked(ctx_of(ctx), handle);
}

// NULL can mean an unknown handle or a registration made with NULL user data; the two cannot be
// told apart here.
void* libusb_hotplug_get_user_data(libusb_context* ctx, libusb_hotplug_callback_handle handle)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.lock);
    for (auto& r : ctx_of(ctx)->hotplugs)
        if (r.handle == handle)
            return r.user_data;
    return nullptr;
}

} // extern "C"
