// vhci_hcd through sysfs: the status files list every port with its state (4: free), the
// attach file takes "port sockfd devid speed". High-speed devices go on the controller's
// high-speed ("hs") ports.
#include "vhci.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ivxsim {
namespace usbip {
namespace {

constexpr const char* platform = "/sys/devices/platform";
constexpr int port_free = 4;

int write_attach(const std::string& controller, int port, int fd, uint32_t devid, uint32_t speed)
{
    std::string path = std::string(platform) + "/" + controller + "/attach";
    int a = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (a < 0)
        return -errno;
    char line[64];
    int n = std::snprintf(line, sizeof line, "%d %d %u %u", port, fd, devid, speed);
    ssize_t w = write(a, line, size_t(n));
    int err = w == n ? 0 : (w < 0 ? -errno : -EIO);
    close(a);
    return err;
}

} // namespace

int vhci_attach(int fd, uint32_t devid, uint32_t speed, std::string* error)
{
    // vhci_hcd.0 lists the ports of every controller in status, status.1, ...
    const std::string controller = "vhci_hcd.0";
    int last = -ENOENT;
    for (int file = 0; file < 16; ++file) {
        std::string path = std::string(platform) + "/" + controller + "/status" +
                           (file ? "." + std::to_string(file) : "");
        std::ifstream status(path);
        if (!status) {
            if (file == 0) {
                if (error)
                    *error = "no " + path + " (load the vhci-hcd module: modprobe vhci-hcd)";
                return -ENOENT;
            }
            break;
        }
        std::string line;
        std::getline(status, line); // column titles
        while (std::getline(status, line)) {
            std::istringstream f(line);
            std::string hub;
            int port = -1, state = -1;
            if (!(f >> hub >> port >> state) || state != port_free ||
                hub != (speed >= 5 ? "ss" : "hs"))
                continue;
            int r = write_attach(controller, port, fd, devid, speed);
            if (r == 0)
                return port;
            last = r;
            if (r != -EBUSY) // taken meanwhile: try the next port; anything else is final
                break;
        }
        if (last != -ENOENT && last != -EBUSY)
            break;
    }
    if (error)
        *error = last == -ENOENT ? "no free vhci_hcd port"
                                 : std::string("vhci_hcd attach: ") + std::strerror(-last);
    return last == -ENOENT ? -EBUSY : last;
}

} // namespace usbip
} // namespace ivxsim
