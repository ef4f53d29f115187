// This machine's vhci_hcd, the kernel's virtual host controller for USB/IP, driven through
// its sysfs files: find a free port of the right speed and attach a connected socket to it.
#pragma once

#include <cstdint>
#include <string>

namespace ivxsim {
namespace usbip {

// Attaches the device served on the other end of the stream socket `fd` (the kernel takes
// its own reference; the caller may close fd afterwards). Returns the port, or a negative
// errno with a message in *error.
int vhci_attach(int fd, uint32_t devid, uint32_t speed, std::string* error);

} // namespace usbip
} // namespace ivxsim
