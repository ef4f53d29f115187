// A client of the installed library: lists the instruments it finds, built only with what
// pkg-config reports for libivx.
#include <libivx.hpp>

#include <cstdio>

int main()
{
    ivx::Session session;
    if (session.update_available_devices() != 0)
        return 1;
    std::lock_guard<std::mutex> lock(session.devlist_lock());
    for (const auto& dev : session.m_available_devices)
        std::printf("%s %s %s\n", dev->info()->label, dev->serial(), dev->fwver());
    return session.m_available_devices.size() == 2 ? 0 : 1;
}
