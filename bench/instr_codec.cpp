// Instructions per sample instant of the drivers' decode+encode (one IN transfer into the four
// signals, one OUT transfer from the sources) beside two yardsticks of the same formulas: the
// tight loops of tight_codec.hpp (the measure the drivers are held to) and the plainer
// hand-written loops of hand_codec.hpp, counted by callgrind in one run, with a check that all
// three produce the same values and bytes.
// Run it plainly (LD_LIBRARY_PATH=<build>/simlib): it starts itself under valgrind, reads
// back the count of every measured region and prints the table. Prints figures, asserts none.
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <libusb.h>

#include "device_heron.hpp"
#include "device_wren.hpp"
#include "hand_codec.hpp"
#include "ivxsim.h"
#include "libivx.hpp"
#include "tight_codec.hpp"

using namespace ivx;

namespace {

// ---- the measured side (child, under callgrind) ----

libusb_transfer* make_transfer(size_t bytes, uint32_t seed)
{
    // LIBUSB_TRANSFER_FREE_BUFFER makes libusb_free_transfer pass the buffer to free(), so it has
    // to come from the malloc family.
    libusb_transfer* t = libusb_alloc_transfer(0);
    t->buffer = static_cast<unsigned char*>(std::calloc(bytes, 1));
    t->length = static_cast<int>(bytes);
    // No bus fills this transfer: a full actual_length and the completed status make it look like
    // one that came back whole.
    t->actual_length = t->length;
    t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    t->status = LIBUSB_TRANSFER_COMPLETED;
    // A fixed seed gives the same codes on each run, so the counts of two runs can be compared.
    std::mt19937 rng(seed);
    for (size_t k = 0; k < bytes; ++k)
        t->buffer[k] = static_cast<unsigned char>(rng());
    return t;
}

// Counts only what runs inside body, and dumps it under label.
void measured(const std::string& label, const std::function<void()>& body)
{
    // Valgrind starts with collection off (--collect-atstart=no in parent), so the first toggle
    // turns it on and the second off. A nested call would invert this. The dump also resets the
    // counters, so each labelled file holds its own region only.
    CALLGRIND_TOGGLE_COLLECT;
    body();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label.c_str());
}

// One case: the driver's transfers, the tight loop's and the hand loop's over the same input,
// each into its own four value arrays and its own output bytes.
struct Case {
    // Also the first half of the dump labels ("NAME|driver" and so on), by which the parent joins
    // counts to rows, so it must be unique among the cases.
    std::string name;
    size_t samples = 0; // per transfer
    unsigned transfers = 0;
    size_t out_bytes = 0;
    // Arms sources and sinks (driver's and hand loop's) from the start.
    std::function<void(std::vector<float>* drv, std::vector<float>* hnd)> arm;
    // Takes no value arrays: the driver writes through the buffer sinks that arm set on its
    // signals, which move on from one transfer to the next.
    std::function<void(unsigned char* out)> driver;               // one transfer
    std::function<void(unsigned char* out, float* dst[4])> hand;  // one transfer
    std::function<void(unsigned char* out, float* dst[4])> tight; // one transfer
};

// One transfer through the driver as its completion path takes it: the IN transfer decoded,
// then the OUT transfer filled into `o`.
template <class Driver>
std::function<void(unsigned char*)> through_driver(Driver* dev, std::shared_ptr<libusb_transfer> in,
                                                   std::shared_ptr<libusb_transfer> out)
{
    // The lambda holds copies of both shared pointers, so the transfers live as long as any copy
    // of the Case. The device is a bare pointer and must outlive it.
    return [=](unsigned char* o) {
        out->buffer = o;
        dev->lock();
        dev->handle_in_transfer(in.get());
        dev->fill_out_transfer(out.get());
        dev->unlock();
        // The bytes at o belong to the caller's vector. Left in place, they would be passed to
        // free() when the transfer is released, because of its free-buffer flag.
        out->buffer = nullptr;
    };
}

// The transfers of one yardstick loop, each into its part of the four arrays.
void run_loop(const Case& c, const std::function<void(unsigned char*, float**)>& loop,
              std::vector<float>* vals, std::vector<unsigned char>& out)
{
    // Pointers are worked out afresh for each transfer: with 12544 samples per transfer, transfer
    // 2 writes its values from index 25088 of each array.
    for (unsigned t = 0; t < c.transfers; ++t) {
        float* d[4];
        for (int k = 0; k < 4; ++k)
            d[k] = vals[k].data() + t * c.samples;
        loop(out.data() + t * c.out_bytes, d);
    }
}

// Compares bit patterns, not numbers: 0.0 and -0.0 count as different, and a NaN equals a NaN of
// the same bits. Each array must hold at least n values.
bool same(const std::vector<float>* a, const std::vector<float>* b, size_t n)
{
    for (int k = 0; k < 4; ++k)
        if (std::memcmp(a[k].data(), b[k].data(), n * sizeof(float)) != 0)
            return false;
    return true;
}

// Runs the three codecs over the same input, first unmeasured and then measured, and compares what
// the measured runs left behind. Returns false if any value or output byte differs.
bool run_case(Case& c)
{
    const size_t n = c.samples * c.transfers;
    // Each set starts from a different fill value, and so do the output bytes below, so an element
    // that one codec fails to write shows up as a difference instead of matching by chance.
    std::vector<float> drv[4], hnd[4], tgt[4];
    for (int k = 0; k < 4; ++k) {
        drv[k].assign(n, -1.0f);
        hnd[k].assign(n, -2.0f);
        tgt[k].assign(n, -3.0f);
    }
    std::vector<unsigned char> out_drv(c.out_bytes * c.transfers), out_hnd(out_drv.size(), 1),
        out_tgt(out_drv.size(), 2);

    // Once unmeasured, so that lazy symbol binding and first touches stay out of the counts.
    c.arm(drv, hnd);
    // One driver transfer is enough to warm up its path; the yardstick loops go through all their
    // transfers.
    c.driver(out_drv.data());
    run_loop(c, c.hand, hnd, out_hnd);
    run_loop(c, c.tight, tgt, out_tgt);

    // Arming again puts sources back to their first position and the driver's sinks back to the
    // start of drv. The warm-up moved them by unequal amounts: with 12544 samples per transfer,
    // the hand loop's sine of period 1000 stands at 50176 mod 1000 = 176 after four transfers,
    // while the driver has done only one.
    c.arm(drv, hnd);
    measured(c.name + "|driver", [&] {
        for (unsigned t = 0; t < c.transfers; ++t)
            c.driver(out_drv.data() + t * c.out_bytes);
    });
    measured(c.name + "|hand", [&] { run_loop(c, c.hand, hnd, out_hnd); });
    measured(c.name + "|tight", [&] { run_loop(c, c.tight, tgt, out_tgt); });
    const bool agree =
        out_drv == out_hnd && out_drv == out_tgt && same(drv, hnd, n) && same(drv, tgt, n);
    // The parent parses this line from the pipe. n covers all transfers of the case, as the dumps
    // do, so dividing one by the other gives instructions per instant.
    std::printf("case %s %zu %d\n", c.name.c_str(), n, agree ? 1 : 0);
    return agree;
}

std::vector<Case> wren_cases(Session& s)
{
    std::vector<Case> cases;
    WREN_Device* devs[2] = {nullptr, nullptr}; // block, interleaved
    for (auto& d : s.m_available_devices)
        if (auto* w = dynamic_cast<WREN_Device*>(d.get()))
            devs[std::string(w->serial()) == "BENCH-BLOCK" ? 0 : 1] = w;
    // With either layout missing the list stays empty, and child reports the shortage from its
    // count of cases.
    if (!devs[0] || !devs[1])
        return cases;
    for (int layout = 0; layout < 2; ++layout) {
        for (bool sine : {false, true}) {
            WREN_Device* dev = devs[layout];
            Case c;
            c.name = std::string("WREN ") + (layout ? "interleaved" : "block") +
                     (sine ? ", sine on A" : ", constants");
            c.samples = size_t(dev->m_packets_per_transfer) * 256;
            c.transfers = 4;
            c.out_bytes = c.samples * 4;
            // Eight bytes per instant: four 16-bit codes. The output needs four, for two codes.
            auto in = std::shared_ptr<libusb_transfer>(make_transfer(c.samples * 8, 7 + layout),
                                                       libusb_free_transfer);
            auto out = std::shared_ptr<libusb_transfer>(make_transfer(c.out_bytes, 0),
                                                        libusb_free_transfer);
            // Source state sits behind shared pointers because the lambdas capture by value and
            // the Case is copied into the vector. This way arm resets the very objects that hand
            // and tight advance, and a position carries over from one transfer to the next.
            auto sa = std::make_shared<hand::Sine>();
            auto ka = std::make_shared<hand::Constant>();
            auto kb = std::make_shared<hand::Constant>();
            auto ta = std::make_shared<tight::Wave>();
            const size_t n = c.samples * c.transfers;
            // The second array set is unused: the yardstick loops get their destinations with each
            // call.
            c.arm = [=](std::vector<float>* drv, std::vector<float>*) {
                dev->set_mode(0, SVMI);
                dev->set_mode(1, SIMV);
                if (sine)
                    dev->signal(0, 0)->source_sine(1.0f, 4.0f, 1000, 0);
                else
                    dev->signal(0, 0)->source_constant(2.5f);
                dev->signal(1, 1)->source_constant(0.05f);
                // k runs over A voltage, A current, B voltage, B current, the order in which the
                // loops take d[0] to d[3]. Another order here would make the comparison fail.
                for (int k = 0; k < 4; ++k)
                    dev->signal(k / 2, k % 2)->measure_buffer(drv[k].data(), n);
                *sa = hand::Sine{1.0f, 4.0f, 1000, 0};
                *ka = hand::Constant{2.5f};
                *kb = hand::Constant{0.05f};
                *ta = tight::Wave{1.0f, 4.0f, 1000, 0};
            };
            c.driver = through_driver(dev, in, out);
            const unsigned packets = dev->m_packets_per_transfer;
            c.hand = [=](unsigned char* o, float* d[4]) {
                // The layout is a template argument and the source a type, so the choice is made
                // once per transfer and costs nothing per sample.
                if (layout && sine)
                    hand::wren_transfer<true>(in->buffer, o, packets, d[0], d[1], d[2], d[3], *sa,
                                              *kb);
                else if (layout)
                    hand::wren_transfer<true>(in->buffer, o, packets, d[0], d[1], d[2], d[3], *ka,
                                              *kb);
                else if (sine)
                    hand::wren_transfer<false>(in->buffer, o, packets, d[0], d[1], d[2], d[3], *sa,
                                               *kb);
                else
                    hand::wren_transfer<false>(in->buffer, o, packets, d[0], d[1], d[2], d[3], *ka,
                                               *kb);
            };
            c.tight = [=](unsigned char* o, float* d[4]) {
                if (sine)
                    tight::wren_sine(layout != 0, in->buffer, o, packets, d, *ta, 0.05f);
                else
                    tight::wren_constants(layout != 0, in->buffer, o, packets, d, 2.5f, 0.05f);
            };
            cases.push_back(c);
        }
    }
    return cases;
}

std::vector<Case> heron_cases(Session& s)
{
    std::vector<Case> cases;
    HERON_Device* dev = nullptr;
    // The assignment in the condition leaves dev null after each device of another kind, so it is
    // null at the end if no HERON was found.
    for (auto& d : s.m_available_devices)
        if ((dev = dynamic_cast<HERON_Device*>(d.get())) != nullptr)
            break;
    if (!dev)
        return cases;
    for (bool sine : {false, true}) {
        Case c;
        c.name = std::string("HERON") + (sine ? ", sine on A, triangle on B" : ", constants");
        c.samples = size_t(dev->m_packets_per_transfer) * 10;
        // With 100 packets of 10 samples this makes 50000 instants, close to the 50176 of a WREN
        // case.
        c.transfers = 50;
        c.out_bytes = size_t(dev->m_packets_per_transfer) * sizeof(OUT_packet);
        auto in = std::shared_ptr<libusb_transfer>(
            make_transfer(size_t(dev->m_packets_per_transfer) * sizeof(IN_packet), 11),
            libusb_free_transfer);
        // Random bytes would set the flag in about half the packets, and the driver's warning for
        // each would be counted as decoding work.
        for (uint32_t p = 0; p < dev->m_packets_per_transfer; ++p)
            in->buffer[p * sizeof(IN_packet) + 2] = 0; // no dropped-packet flags
        auto out =
            std::shared_ptr<libusb_transfer>(make_transfer(c.out_bytes, 0), libusb_free_transfer);
        auto sa = std::make_shared<hand::Sine>();
        auto tb = std::make_shared<hand::Triangle>();
        auto ka = std::make_shared<hand::Constant>();
        auto kb = std::make_shared<hand::Constant>();
        auto tsa = std::make_shared<tight::Wave>();
        auto ttb = std::make_shared<tight::Wave>();
        const size_t n = c.samples * c.transfers;
        // Calibration and current limit are copied once, when the case is built. Changing them on
        // the device afterwards would make the driver and the two loops disagree.
        const tight::HeronCal tcal{dev->m_cal.offset_a_v,     dev->m_cal.offset_a_i,
                                   dev->m_cal.offset_b_v,     dev->m_cal.offset_b_i,
                                   dev->m_cal.current_gain_a, dev->m_cal.current_gain_b,
                                   dev->m_current_limit};
        const hand::HeronCal cal{dev->m_cal.offset_a_v,     dev->m_cal.offset_a_i,
                                 dev->m_cal.offset_b_v,     dev->m_cal.offset_b_i,
                                 dev->m_cal.current_gain_a, dev->m_cal.current_gain_b,
                                 dev->m_current_limit};
        c.arm = [=](std::vector<float>* drv, std::vector<float>*) {
            dev->set_mode(0, SVMI);
            dev->set_mode(1, SIMV);
            if (sine) {
                dev->m_signals[0][0].source_sine(2.5f, 5.0f, 100.0, 0.0);
                dev->m_signals[1][1].source_triangle(-0.1f, 0.1f, 77.0, 0.0);
            } else {
                dev->m_signals[0][0].source_constant(2.5f);
                dev->m_signals[1][1].source_constant(0.05f);
            }
            for (int k = 0; k < 4; ++k)
                dev->m_signals[k / 2][k % 2].measure_buffer(drv[k].data(), n);
            *sa = hand::Sine{2.5f, 5.0f, 100.0, 0.0};
            *tb = hand::Triangle{-0.1f, 0.1f, 77.0, 0.0};
            *ka = hand::Constant{2.5f};
            *kb = hand::Constant{0.05f};
            *tsa = tight::Wave{2.5f, 5.0f, 100.0, 0.0};
            *ttb = tight::Wave{-0.1f, 0.1f, 77.0, 0.0};
        };
        c.driver = through_driver(dev, in, out);
        const unsigned packets = dev->m_packets_per_transfer;
        c.hand = [=](unsigned char* o, float* d[4]) {
            // The returned number of flagged packets is dropped; the flag bytes were cleared
            // above.
            if (sine)
                hand::heron_transfer(in->buffer, o, packets, cal, d[0], d[1], d[2], d[3], *sa, *tb);
            else
                hand::heron_transfer(in->buffer, o, packets, cal, d[0], d[1], d[2], d[3], *ka, *kb);
        };
        c.tight = [=](unsigned char* o, float* d[4]) {
            if (sine)
                tight::heron_waves(in->buffer, o, packets, tcal, d, *tsa, *ttb);
            else
                tight::heron_constants(in->buffer, o, packets, tcal, d, 2.5f, 0.05f);
        };
        cases.push_back(c);
    }
    return cases;
}

int child()
{
    ivxsim_reset();
    ivxsim_set_speedup(0);
    ivxsim_add("wren serial=BENCH-INTERLEAVED fw=2.06 load_a=1000@0");
    ivxsim_add("wren serial=BENCH-BLOCK fw=1.00 load_a=1000@0");
    ivxsim_add("heron min_per=50 offsets=1,-2,3,-4");
    int status = 0;
    {
        // The inner block ends the session before the virtual bus is reset. Inside it the cases,
        // which hold bare device pointers, are destroyed before the session that owns the devices.
        Session session;
        session.update_available_devices();
        for (auto& d : session.m_available_devices)
            session.add_device(d.get());
        // 1 MS/s: 49 packets of 256 samples per WREN transfer; the HERON runs at its fastest,
        // as at its default rate (100 packets of 10).
        session.configure(1000000);
        // Must follow configure: the cases size their buffers from m_packets_per_transfer.
        std::vector<Case> cases = wren_cases(session);
        for (Case& c : heron_cases(session))
            cases.push_back(c);
        // Two WREN layouts and one HERON, each with constants and with waveforms: 2 * 2 + 2 = 6.
        if (cases.size() != 6) {
            std::fprintf(
                stderr,
                "instruments missing on the virtual bus (LD_LIBRARY_PATH=<build>/simlib?)\n");
            return 1;
        }
        // A case that disagrees does not stop the rest, so the parent can still print the full
        // table.
        for (Case& c : cases)
            if (!run_case(c))
                status = 1;
    }
    ivxsim_reset();
    return status;
}

// ---- the reporting side (parent) ----

std::string self_path()
{
    char buf[4096];
    // readlink writes no terminating zero; the byte held back leaves room for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    buf[n] = 0;
    return buf;
}

// label -> instructions, from the dumps that callgrind wrote as <base>.1, <base>.2, ...
std::map<std::string, double> read_dumps(const std::string& base)
{
    std::map<std::string, double> counts;
    // Dumps are numbered without gaps, so the first number that cannot be opened ends the search.
    for (int k = 1;; ++k) {
        std::ifstream f(base + "." + std::to_string(k));
        if (!f)
            break;
        std::string line, label;
        // The label line comes before the totals in a dump. A dump not triggered by a client
        // request has no label, and its totals are skipped.
        while (std::getline(f, line)) {
            const std::string trigger = "desc: Trigger: Client Request: ";
            if (line.compare(0, trigger.size(), trigger) == 0)
                label = line.substr(trigger.size());
            else if (line.compare(0, 8, "totals: ") == 0 && !label.empty())
                counts[label] = std::atof(line.c_str() + 8);
        }
        std::remove((base + "." + std::to_string(k)).c_str());
    }
    // Removed without being read, since the parent's rmdir only succeeds on an empty directory.
    std::remove(base.c_str());
    return counts;
}

int parent()
{
    const std::string self = self_path();
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char dir[] = "/tmp/ivx_instr_XXXXXX";
    if (self.empty() || !mkdtemp(dir)) {
        std::fprintf(stderr, "no path to this program or no temporary directory\n");
        return 1;
    }
    const std::string base = std::string(dir) + "/cg.out";
    // The quotes keep a program path with blanks in one piece. Valgrind's messages and the child's
    // errors go to the log, leaving only standard output for the pipe.
    const std::string cmd =
        "valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=" + base + " '" +
        self + "' --child 2>" + dir + "/valgrind.log";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        std::fprintf(stderr, "cannot start valgrind\n");
        return 1;
    }
    struct Row {
        std::string name;
        double samples;
        bool agree;
    };
    std::vector<Row> rows;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        if (std::strncmp(line, "case ", 5) != 0)
            continue;
        // "case NAME SAMPLES AGREE": the name may hold blanks, the last two fields do not.
        std::string s(line + 5);
        while (!s.empty() && (s.back() == '\n'))
            s.pop_back();
        // For "WREN block, constants 50176 1", b is the blank before 1 and a the one before 50176;
        // what precedes a is the name.
        size_t b = s.rfind(' '), a = s.rfind(' ', b - 1);
        rows.push_back({s.substr(0, a), std::atof(s.c_str() + a + 1), s.substr(b + 1) == "1"});
    }
    // pclose waits for the child to end, so the dumps are complete before they are read.
    int rc = pclose(p);
    std::map<std::string, double> counts = read_dumps(base);
    // Exit status 1 is accepted when rows arrived, because it then means that outputs differed,
    // which the table shows. On failure the directory stays, so that the log can be read.
    if (rows.empty() || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1) {
        std::fprintf(stderr, "the run under valgrind failed; its log: %s/valgrind.log\n", dir);
        return 1;
    }
    std::remove((std::string(dir) + "/valgrind.log").c_str());
    rmdir(dir);

    std::printf(
        "instructions per sample instant (callgrind): decode one IN transfer into the four\n"
        "signals' buffer sinks and encode one OUT transfer; the driver beside a tight loop of\n"
        "the same formulas (ratio: driver / tight) and a plainer hand-written one\n\n");
    std::printf("%-38s %8s %8s %8s %7s %7s  %s\n", "case", "driver", "tight", "hand", "ratio",
                "/hand", "outputs");
    bool all_agree = true;
    for (const Row& r : rows) {
        // A label without a dump yields 0 here, hence the guards on the ratios below. As an
        // example, 5017600 instructions over 50176 instants print as 100.0.
        const double d = counts[r.name + "|driver"] / r.samples;
        const double t = counts[r.name + "|tight"] / r.samples;
        const double h = counts[r.name + "|hand"] / r.samples;
        std::printf("%-38s %8.1f %8.1f %8.1f %6.2fx %6.2fx  %s\n", r.name.c_str(), d, t, h,
                    t > 0 ? d / t : 0.0, h > 0 ? d / h : 0.0, r.agree ? "identical" : "DIFFER");
        all_agree = all_agree && r.agree;
    }
    // The exit status reflects only whether the outputs agree, not how the ratios turn out.
    return all_agree ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // The parent passes this argument when it starts the program again. Without valgrind the
    // client requests do nothing, so a direct run with it only checks agreement.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return child();
    return parent();
}
