// ivxsim-usbip: puts virtual WRENs and HERONs on a real USB bus. It exports the instruments
// it is given over USB/IP, on a TCP port for `usbip attach` or straight to this machine's
// vhci_hcd (--attach), and takes commands on its standard input to plug in, unplug and
// change instruments while it runs.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server.hpp"

using ivxsim::usbip::Server;

namespace {

// Printed on standard error, with exit status 2, whenever parse returns false, which covers -h and
// --help as well as a malformed option.
const char usage[] =
    "usage: ivxsim-usbip [--listen [HOST:]PORT] [--attach] [--log] [DESCRIPTION...]\n"
    "  Exports virtual instruments over USB/IP. Each DESCRIPTION is 'MODEL key=value ...'\n"
    "  (several may be joined with ';'); with none, IVXSIM_DEVICES is read.\n"
    "  --listen   answer USB/IP clients on HOST:PORT (default 127.0.0.1:3240, the port\n"
    "             'usbip attach -r HOST -b BUSID' connects to); the default without --attach\n"
    "  --attach   attach every instrument to this machine's vhci_hcd (root, modprobe vhci-hcd)\n"
    "  --log      print each instrument's control requests when it is unplugged\n"
    "Commands on standard input, one a line:\n"
    "  add DESCRIPTION     plug in a new instrument (attached too with --attach)\n"
    "  remove BUSID        unplug an instrument\n"
    "  set BUSID key=value change settings of a running instrument (load_a=50@0 ...)\n"
    "  list                the instruments with their bus ids\n"
    "  log BUSID           the control requests an instrument has answered\n"
    "  quit                unplug everything and end (so do SIGINT and SIGTERM)\n";

// Filled by parse before any thread starts and only read afterwards, so the command thread can
// share it by reference without a lock.
struct Options {
    bool attach = false;
    bool listen = false;
    bool log = false;
    std::string host = "127.0.0.1";
    uint16_t port = ivxsim::usbip::default_port;
    std::vector<std::string> descriptions;
};

// std::endl flushes after each line, so a program reading the output through a pipe sees "ready"
// or a bus id at once instead of when the buffer fills.
void line(const std::string& text)
{
    std::cout << text << std::endl;
}

// Splits "a; b;; c" into its non-empty entries.
void add_entries(const std::string& text, std::vector<std::string>* out)
{
    // Spaces and tabs are trimmed only at the ends of an entry, so "wren serial=X ; heron" gives
    // "wren serial=X" and "heron", with the inner space kept. An entry of blanks alone finds no
    // first character and is dropped.
    std::stringstream ss(text);
    std::string entry;
    while (std::getline(ss, entry, ';')) {
        size_t a = entry.find_first_not_of(" \t"), b = entry.find_last_not_of(" \t");
        if (a != std::string::npos)
            out->push_back(entry.substr(a, b - a + 1));
    }
}

// Returns false for anything that should print the usage text. A trailing --listen without a value
// fails its own test and is then refused by the leading '-' test.
bool parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--attach") {
            o->attach = true;
        } else if (a == "--log") {
            o->log = true;
        } else if (a == "--listen" && i + 1 < argc) {
            o->listen = true;
            std::string v = argv[++i];
            size_t colon = v.rfind(':');
            if (colon != std::string::npos) {
                o->host = v.substr(0, colon);
                v = v.substr(colon + 1);
            }
            char* end = nullptr;
            unsigned long p = std::strtoul(v.c_str(), &end, 10);
            // An empty string would otherwise pass as port 0, since strtoul stops at once on its
            // terminator. An explicit 0 is accepted and lets the system choose the port.
            if (v.empty() || *end || p > 65535)
                return false;
            o->port = uint16_t(p);
        } else if (a == "--help" || a == "-h" || (!a.empty() && a[0] == '-')) {
            return false;
        } else {
            add_entries(a, &o->descriptions);
        }
    }
    // The environment is a fallback only: one description on the command line makes it ignored.
    if (o->descriptions.empty() && std::getenv("IVXSIM_DEVICES"))
        add_entries(std::getenv("IVXSIM_DEVICES"), &o->descriptions);
    if (!o->attach)
        o->listen = true;
    return true;
}

// Accepts the full bus id or the bare number, so "1-2" and "2" name the same instrument; null when
// neither matches.
std::shared_ptr<ivxsim::usbip::ExportedDevice> by_busid(Server& s, const std::string& busid)
{
    for (auto& d : s.devices())
        if (d->busid() == busid || std::to_string(d->id()) == busid)
            return d;
    return nullptr;
}

// Adds one instrument and, with --attach, attaches it; false (with a message) on failure.
bool plug(Server& s, const Options& o, const std::string& description)
{
    std::string error;
    int id = s.add(description, &error);
    if (id < 0) {
        std::cerr << "ivxsim-usbip: " << error << std::endl;
        return false;
    }
    auto d = s.find(id);
    // Prints bus id, model word and serial. Without a space in the description, find gives npos
    // and substr takes the whole text.
    line(d->busid() + " " + description.substr(0, description.find(' ')) + " " + d->serial());
    if (o.attach) {
        int port = s.attach_local(id, &error);
        if (port < 0) {
            std::cerr << "ivxsim-usbip: " << d->busid() << ": " << error << std::endl;
            // An instrument that could not be attached is taken out again, so a failed add leaves
            // nothing behind in the list.
            s.remove(id);
            return false;
        }
        line(d->busid() + " attached to vhci port " + std::to_string(port));
    }
    return true;
}

void unplug(Server& s, const Options& o, int id)
{
    // The shared pointer is taken before remove, because the server forgets the instrument there
    // while its bus id and log are still needed below. Reading the log after remove also means the
    // serving thread has ended and the log is complete.
    auto d = s.find(id);
    if (!d)
        return;
    s.remove(id);
    line(d->busid() + " removed");
    if (o.log)
        std::cout << d->log() << std::flush;
}

void commands(Server& s, const Options& o)
{
    std::string text;
    while (std::getline(std::cin, text)) {
        std::istringstream words(text);
        std::string cmd, arg;
        words >> cmd;
        std::getline(words >> std::ws, arg);
        if (cmd.empty()) {
            continue;
        } else if (cmd == "add") {
            plug(s, o, arg);
        } else if (cmd == "remove" || cmd == "set" || cmd == "log") {
            std::string busid = arg.substr(0, arg.find(' '));
            auto d = by_busid(s, busid);
            if (!d) {
                std::cerr << "ivxsim-usbip: no instrument '" << busid << "'" << std::endl;
                continue;
            }
            std::string error;
            if (cmd == "remove")
                unplug(s, o, d->id());
            else if (cmd == "log")
                std::cout << d->log() << std::flush;
            else if (!d->set(arg.size() > busid.size() ? arg.substr(busid.size() + 1) : "", &error))
                std::cerr << "ivxsim-usbip: " << error << std::endl;
            else
                line(d->busid() + " set");
        } else if (cmd == "list") {
            for (auto& d : s.devices())
                line(d->busid() + " " + d->serial() + (d->serving() ? " in use" : " free"));
        } else if (cmd == "quit") {
            kill(getpid(), SIGTERM);
            return;
        } else {
            std::cerr << "ivxsim-usbip: unknown command '" << cmd
                      << "' (add, remove, set, list, log, quit)" << std::endl;
        }
    }
    // End of input: go on serving until a signal.
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, &o)) {
        std::cerr << usage;
        return 2;
    }
    // Signals are taken by sigwait below, whichever thread they reach.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Must come before the first thread is created, as threads inherit the mask. A thread with
    // these signals unblocked could receive one and end the process by the default action, with no
    // instrument unplugged.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto* server = new Server;
    if (o.listen) {
        std::string error;
        int port = server->listen(o.host, o.port, &error);
        if (port < 0) {
            std::cerr << "ivxsim-usbip: " << error << std::endl;
            return 1;
        }
        line("listening on " + o.host + ":" + std::to_string(port));
    }
    bool ok = true;
    for (auto& d : o.descriptions)
        ok = plug(*server, o, d) && ok;
    if (!ok) {
        delete server;
        return 1;
    }
    line("ready");
    std::thread(commands, std::ref(*server), std::cref(o)).detach();
    int sig = 0;
    sigwait(&stop, &sig);
    // devices() returns a copy of the list, so removing instruments inside the loop does not
    // disturb the iteration.
    for (auto& d : server->devices())
        unplug(*server, o, d->id());
    delete server;
    // _exit skips the usual flushing of streams, so buffered output has to be written out here.
    std::cout.flush();
    // The command thread may still be blocked reading the standard input.
    _exit(0);
}
