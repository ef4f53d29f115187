// libpyivx: the Python extension module over libivx, one source for Python 2.7 and Python 3.
// It owns the process's one Session, programs the channels' signals, runs captures and the
// streaming iterator, and turns failures into Python exceptions with fixed messages.
//
// Threads and locks. Every call takes the module mutex with the interpreter lock released and
// never touches a Python object while it holds it: arguments are converted before, results
// built after. Nobody waits for the module mutex while holding the interpreter lock, and the
// only thread that re-takes the interpreter lock while holding the module mutex is the main
// thread, to look for Ctrl-C during a capture. The iterator's queues (stream_queue.hpp) have
// two short locks, push_mtx for the sinks on the USB event thread (which never need Python)
// and signal_mtx for the takers; neither is held while waiting for the interpreter lock. Lock
// order: module mutex, then a device's m_state, then signal_mtx before push_mtx, or the
// session's m_lock (push_value releases push_mtx before it takes signal_mtx).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <libusb.h>

#include "libivx.hpp"
#include "stream_queue.hpp"

#if PY_MAJOR_VERSION >= 3
#define IVX_PY3 1
#define text_from(s) PyUnicode_DecodeLatin1((s), static_cast<Py_ssize_t>(std::strlen(s)), nullptr)
#define int_from(n) PyLong_FromLong(n)
#else
#define IVX_PY3 0
#define text_from(s) PyString_FromString(s)
#define int_from(n) PyInt_FromLong(n)
#endif

using ivx::Device;
using ivx::Session;
using ivx::Signal;
using ivx::binding::Item;
using ivx::binding::now_ms;
using ivx::binding::QUEUE_SPACE;

namespace {

const unsigned SAMPLE_RATE = 100000;
// How long a cancelled run may take to drain before the devices are switched off anyway (the
// session's captures give theirs as long).
const unsigned DRAIN_MS = Session::capture_drain_ms;
// Waits are cut into slices of this length so that Ctrl-C is seen promptly.
const unsigned SLICE_MS = 20;
// --------------------------------------------------------------------- module state

// Everything the module functions share; leaked on purpose for the same reason as Stream.
struct Module {
    std::timed_mutex mtx;
    std::atomic<Session*> session{nullptr};
    // Under mtx: the running stream (if any) and the newest stream ever started.
    bool stream_running = false;
    uint64_t stream_id = 0;
    uint64_t latest_stream = 0;
    // Under mtx: the device that carries the iterator's sinks, which stay after the stream.
    Device* sink_dev = nullptr;
    // Arrays lent to signals by set_output_buffer, one per (device, channel, signal).
    std::map<std::tuple<Device*, unsigned, unsigned>, std::unique_ptr<value_t[]>> lent;
    // Instruments that left the bus, out of the run set and the listing but kept alive until
    // the next setup(): the fields above, or a capture under way, may still name them.
    std::mutex departed_mtx;
    std::vector<std::shared_ptr<Device>> departed;
};

ivx::binding::Stream& stream = *new ivx::binding::Stream;
Module& mod = *new Module;

// ------------------------------------------------------------------ errors and threads

bool on_main_thread()
{
    return syscall(SYS_gettid) == getpid();
}

// A failure found without the interpreter lock, raised once the lock is held again.
struct Failure {
    PyObject* type = nullptr; // null: no failure
    std::string message;

    void set(PyObject* t, const std::string& m)
    {
        type = t;
        message = m;
    }
    explicit operator bool() const { return type != nullptr; }
    PyObject* raise() const
    {
        PyErr_SetString(type, message.c_str());
        return nullptr;
    }
};

// Takes the interpreter lock back after a wait without it. Once the interpreter is being
// torn down, a daemon thread that is still inside a call must not take it: Python 3 ends
// such a thread by unwinding it from inside the lock request, 2.7 lets it run on freed
// state. It waits for the process to end instead. The thread that tears the interpreter
// down (the main thread) may still release iterators then, and takes the lock as usual.
void take_interpreter(PyThreadState* ts)
{
    if (!Py_IsInitialized() && !on_main_thread()) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    PyEval_RestoreThread(ts);
}

// Releases the interpreter lock for its lifetime and takes the module mutex.
class Unlocked {
public:
    Unlocked() : m_ts(PyEval_SaveThread()), m_lock(mod.mtx) {}
    // Not noexcept: should the teardown begin between take_interpreter's look and its lock
    // request, Python 3's unwinding of the thread has to pass through here.
    ~Unlocked() noexcept(false)
    {
        m_lock.unlock();
        take_interpreter(m_ts);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    // Whether Ctrl-C was pressed. Only the main thread receives it; it re-takes the
    // interpreter lock briefly, which is safe because nobody waits for the module mutex with
    // that lock held. The trip is consumed here and re-armed by rearm_interrupt once the
    // module mutex is free, so the script's own handler runs outside the module.
    bool interrupted()
    {
        if (!on_main_thread())
            return false;
        PyEval_RestoreThread(m_ts);
        const bool hit = PyOS_InterruptOccurred() != 0;
        m_ts = PyEval_SaveThread();
        return hit;
    }

private:
    PyThreadState* m_ts;
    std::unique_lock<std::timed_mutex> m_lock;
};

// After an interrupted wait, with the interpreter lock held and the module mutex free: run
// the script's SIGINT handler; if it raises nothing, raise KeyboardInterrupt anyway, since
// the call was abandoned.
PyObject* rearm_interrupt()
{
    PyErr_SetInterrupt();
    if (PyErr_CheckSignals() == 0 && !PyErr_Occurred())
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
}

// ------------------------------------------------------------ session and stream helpers

// Module mutex held. The session, or null with the failure set.
Session* need_session(Failure& fail)
{
    Session* s = mod.session.load();
    if (!s)
        fail.set(PyExc_RuntimeError, "no session: call setup() first");
    return s;
}

// A script's serial number text, cut to one character more than a serial number has: any
// longer text is refused all the same, and a huge one is not copied.
std::string serial_arg(const char* text)
{
    return std::string(text, strnlen(text, 32));
}

// Module mutex held. The run-set device with this serial number, or null with the failure set.
Device* get_device(const std::string& dev_serial, Failure& fail)
{
    Session* s = need_session(fail);
    if (!s)
        return nullptr;
    if (dev_serial.size() != 31) {
        fail.set(PyExc_ValueError, "invalid device serial number");
        return nullptr;
    }
    Device* dev = s->get_device(dev_serial.c_str());
    if (!dev)
        fail.set(PyExc_ValueError, "device not found");
    return dev;
}

bool check_channel(int chan, Failure& fail)
{
    if (chan == 0 || chan == 1)
        return true;
    fail.set(PyExc_ValueError, "invalid channel number");
    return false;
}

// Module mutex held. Cancels and ends the running stream; its iterator may still take the
// items that are queued now, then stops. No run is ever started over a running stream.
// Before a capture or a new stream the instruments are left on (keep_on), so that the
// channel modes the script set stay in force for the run that follows; switching off would
// return the WREN's channels to high impedance.
void end_stream(bool keep_on = false)
{
    if (!mod.stream_running)
        return;
    Session* s = mod.session.load();
    stream.ending(mod.stream_id);
    // A run without limit that completed before it was cancelled ended in a failure.
    const bool failed = s->wait_for_completion(0);
    s->cancel();
    if (!s->wait_for_completion(DRAIN_MS) || !keep_on)
        s->end();
    mod.stream_running = false;
    stream.ended(mod.stream_id, failed);
}

// Module mutex held, device lock held. Takes the array lent to this signal out of the
// module's keeping, so that the caller frees it once the signal has another source.
std::unique_ptr<value_t[]> take_lent(Device* dev, unsigned chan, unsigned sig)
{
    std::unique_ptr<value_t[]> old;
    auto it = mod.lent.find(std::make_tuple(dev, chan, sig));
    if (it != mod.lent.end()) {
        old = std::move(it->second);
        mod.lent.erase(it);
    }
    return old;
}

// Leaving the interpreter while a stream runs: stop the instruments before the process goes.
void exit_hook()
{
    Session* s = mod.session.load();
    if (!s)
        return;
    std::unique_lock<std::timed_mutex> lock(mod.mtx, std::defer_lock);
    if (lock.try_lock_for(std::chrono::milliseconds(DRAIN_MS)))
        end_stream();
    else
        s->cancel(); // another thread still holds the module: at least stop the run
}

// ---------------------------------------------------------------------- value building

PyObject* pair(value_t a, value_t b)
{
    PyObject* t = PyTuple_New(2);
    if (!t)
        return nullptr;
    PyObject* x = PyFloat_FromDouble(a);
    PyObject* y = x ? PyFloat_FromDouble(b) : nullptr;
    if (!y) {
        Py_XDECREF(x);
        Py_DECREF(t);
        return nullptr;
    }
    PyTuple_SET_ITEM(t, 0, x);
    PyTuple_SET_ITEM(t, 1, y);
    return t;
}

// The values one signal of a capture measures, all 0.0 until measured. The count comes from
// the script: the array is taken from calloc, whose fresh pages cost nothing until the sink
// writes them, so a huge count fails with MemoryError or grows with the capture, never
// commits all its memory up front.
class CaptureBuffer {
public:
    CaptureBuffer() = default;
    CaptureBuffer(CaptureBuffer&& o) noexcept : m_data(o.m_data), m_size(o.m_size)
    {
        o.m_data = nullptr;
        o.m_size = 0;
    }
    CaptureBuffer(const CaptureBuffer&) = delete;
    CaptureBuffer& operator=(const CaptureBuffer&) = delete;
    ~CaptureBuffer() { std::free(m_data); }

    bool allocate(size_t n)
    {
        m_data = static_cast<value_t*>(std::calloc(n ? n : 1, sizeof(value_t)));
        m_size = m_data ? n : 0;
        return m_data != nullptr;
    }
    value_t* data() { return m_data; }
    const value_t& operator[](size_t k) const { return m_data[k]; }
    size_t size() const { return m_size; }

private:
    value_t* m_data = nullptr;
    size_t m_size = 0;
};
using CaptureBuffers = std::vector<CaptureBuffer>;

// A list of n (voltage, current) tuples.
PyObject* sample_list(const CaptureBuffer& v, const CaptureBuffer& i)
{
    const Py_ssize_t n = static_cast<Py_ssize_t>(v.size());
    PyObject* list = PyList_New(n);
    if (!list)
        return nullptr;
    for (Py_ssize_t k = 0; k < n; k++) {
        PyObject* t = pair(v[k], i[k]);
        if (!t) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, k, t);
    }
    return list;
}

// ----------------------------------------------------------------------------- captures

enum class CaptureResult { ok, interrupted, timed_out, incomplete };

// Asked by the session's capture while it waits: Ctrl-C ends the wait.
bool capture_interrupted(void* user)
{
    return static_cast<Unlocked*>(user)->interrupted();
}

// Module mutex held. Runs every device of the run set for n samples with buffer sinks on
// channels [first, first + count) of dev; bufs holds voltage and current per channel.
// Whatever happens, the sinks are emptied under the device lock before the buffers may go.
CaptureResult capture(Unlocked& ctx, Device* dev, unsigned first, unsigned count, size_t n,
                      CaptureBuffers& bufs)
{
    Session* s = mod.session.load();
    end_stream(true);

    dev->lock();
    for (unsigned c = 0; c < count; c++) {
        dev->signal(first + c, 0)->measure_buffer(bufs[2 * c].data(), n);
        dev->signal(first + c, 1)->measure_buffer(bufs[2 * c + 1].data(), n);
    }
    dev->unlock();

    s->configure(SAMPLE_RATE);
    stream.forget_pending_instant();
    const Session::CaptureEnd how = s->capture(n, 0, capture_interrupted, &ctx);
    s->end();

    size_t missing = 0;
    dev->lock();
    for (unsigned c = 0; c < count; c++) {
        for (unsigned sig = 0; sig < 2; sig++) {
            Signal* g = dev->signal(first + c, sig);
            missing += g->m_dest_buf_len;
            g->measure_buffer(nullptr, 0);
        }
    }
    dev->unlock();

    if (how == Session::CaptureEnd::stopped)
        return CaptureResult::interrupted;
    if (how == Session::CaptureEnd::timed_out)
        return CaptureResult::timed_out;
    return missing ? CaptureResult::incomplete : CaptureResult::ok;
}

void capture_failure(CaptureResult r, Failure& fail)
{
    if (r == CaptureResult::timed_out)
        fail.set(PyExc_IOError,
                 "capture did not complete: the instrument stopped answering or left the bus");
    else if (r == CaptureResult::incomplete)
        fail.set(PyExc_IOError, "capture failed: the run ended before every sample was measured");
}

// The sample count of both captures: a negative count sizes nothing and starts nothing.
bool check_count(int nsamples, Failure& fail)
{
    if (nsamples >= 0)
        return true;
    fail.set(PyExc_ValueError, "invalid number of samples");
    return false;
}

// Module mutex held. Buffers for count signals of n values; false with MemoryError noted.
bool make_buffers(CaptureBuffers& bufs, size_t count, size_t n, Failure& fail)
{
    bufs = CaptureBuffers(count);
    for (CaptureBuffer& b : bufs) {
        if (!b.allocate(n)) {
            bufs = CaptureBuffers(count);
            fail.set(PyExc_MemoryError, "not enough memory for the capture");
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------------- lifecycle and listing

// USB event thread, told by the session that a listed instrument left the bus.
void on_departure(Device* dev)
{
    Session* s = mod.session.load();
    std::shared_ptr<Device> keep = dev->weak_from_this().lock();
    s->remove_device(dev);
    s->destroy_available(dev);
    std::lock_guard<std::mutex> lock(mod.departed_mtx);
    if (keep)
        mod.departed.push_back(std::move(keep));
}

PyObject* initSession(PyObject*, PyObject*)
{
    int r = 0;
    {
        Unlocked ctx;
        Session* s = mod.session.load();
        if (!s) {
            s = new Session;
            if ((r = s->init_error()) != 0) {
                // libusb could not start (the session said so): no session is kept, and a
                // later setup tries again.
                delete s;
                s = nullptr;
            } else {
                s->m_hotplug_detach_callback = on_departure;
                mod.session.store(s);
            }
        }
        if (s) {
            // The scan releases the devices of the earlier one: nothing of theirs may remain.
            end_stream();
            r = s->update_available_devices();
            mod.lent.clear();
            mod.sink_dev = nullptr;
            std::vector<std::shared_ptr<Device>> gone;
            {
                std::lock_guard<std::mutex> lock(mod.departed_mtx);
                gone.swap(mod.departed);
            }
        }
    }
    return PyBool_FromLong(r == 0);
}

PyObject* cleanupSession(PyObject*, PyObject*)
{
    Failure fail;
    {
        Unlocked ctx;
        if (Session* s = need_session(fail)) {
            if (mod.stream_running)
                end_stream();
            else
                s->end();
        }
    }
    if (fail)
        return fail.raise();
    return int_from(0);
}

struct ChannelListing {
    std::string label;
    std::vector<std::string> signals;
};
struct DeviceListing {
    std::string serial;
    std::vector<ChannelListing> channels;
};

PyObject* getDevInfo(PyObject*, PyObject*)
{
    Failure fail;
    std::vector<DeviceListing> found;
    {
        Unlocked ctx;
        if (Session* s = need_session(fail)) {
            end_stream();
            std::vector<std::shared_ptr<Device>> available;
            {
                ivx::MutexLock lock(s->devlist_lock());
                available = s->m_available_devices;
            }
            for (const auto& dev : available)
                s->add_device(dev.get());
            for (const auto& dev : s->run_set()) {
                DeviceListing d;
                d.serial = dev->serial();
                const sl_device_info* dev_info = dev->info();
                for (unsigned chan = 0; chan < dev_info->channel_count; chan++) {
                    const sl_channel_info* chan_info = dev->channel_info(chan);
                    dev->set_mode(chan, ivx::SVMI);
                    ChannelListing c;
                    c.label = chan_info->label;
                    for (unsigned sig = 0; sig < chan_info->signal_count; sig++)
                        c.signals.push_back(dev->signal(chan, sig)->info()->label);
                    d.channels.push_back(std::move(c));
                }
                found.push_back(std::move(d));
            }
        }
    }
    if (fail)
        return fail.raise();

    PyObject* data = PyList_New(0);
    if (!data)
        return nullptr;
    for (const DeviceListing& d : found) {
        PyObject* dev_data = PyDict_New();
        PyObject* serial = text_from(d.serial.c_str());
        bool ok = dev_data && serial;
        for (const ChannelListing& c : d.channels) {
            if (!ok)
                break;
            PyObject* sigs = PyList_New(0);
            PyObject* label = text_from(c.label.c_str());
            ok = sigs && label;
            for (const std::string& sig : c.signals) {
                if (!ok)
                    break;
                PyObject* name = text_from(sig.c_str());
                ok = name && PyList_Append(sigs, name) == 0;
                Py_XDECREF(name);
            }
            ok = ok && PyDict_SetItem(dev_data, label, sigs) == 0;
            Py_XDECREF(sigs);
            Py_XDECREF(label);
        }
        PyObject* entry = ok ? PyTuple_Pack(2, serial, dev_data) : nullptr;
        Py_XDECREF(serial);
        Py_XDECREF(dev_data);
        ok = entry && PyList_Append(data, entry) == 0;
        Py_XDECREF(entry);
        if (!ok) {
            Py_DECREF(data);
            return nullptr;
        }
    }
    return data;
}

// ----------------------------------------------------------------- channel control

PyObject* setMode(PyObject*, PyObject* args)
{
    const char* dev_serial;
    int chan_num, mode_num;
    if (!PyArg_ParseTuple(args, "sii", &dev_serial, &chan_num, &mode_num))
        return nullptr;
    const std::string serial = serial_arg(dev_serial);
    Failure fail;
    {
        Unlocked ctx;
        // Any channel number goes to the driver, which sends it on and stores only 0 and 1.
        if (Device* dev = get_device(serial, fail))
            dev->set_mode(static_cast<unsigned>(chan_num), static_cast<unsigned>(mode_num));
    }
    if (fail)
        return fail.raise();
    Py_RETURN_NONE;
}

PyObject* setOutputConstant(PyObject*, PyObject* args)
{
    const char* dev_serial;
    int chan_num, mode;
    float val;
    if (!PyArg_ParseTuple(args, "siif", &dev_serial, &chan_num, &mode, &val))
        return nullptr;
    const std::string serial = serial_arg(dev_serial);
    Failure fail;
    std::unique_ptr<value_t[]> released;
    {
        Unlocked ctx;
        Device* dev = get_device(serial, fail);
        if (dev && check_channel(chan_num, fail) && (mode == 1 || mode == 2)) {
            const unsigned sig = mode == 1 ? 0 : 1;
            dev->lock();
            dev->signal(chan_num, sig)->source_constant(val);
            released = take_lent(dev, chan_num, sig);
            dev->unlock();
        }
    }
    if (fail)
        return fail.raise();
    Py_RETURN_NONE;
}

PyObject* setOutputWave(PyObject*, PyObject* args)
{
    const char* dev_serial;
    int chan_num, mode, wave;
    float val1, val2;
    double period, phase, duty;
    if (!PyArg_ParseTuple(args, "siiiffddd", &dev_serial, &chan_num, &mode, &wave, &val1, &val2,
                          &period, &phase, &duty))
        return nullptr;
    const std::string serial = serial_arg(dev_serial);
    Failure fail;
    std::unique_ptr<value_t[]> released;
    {
        Unlocked ctx;
        Device* dev = get_device(serial, fail);
        if (dev && check_channel(chan_num, fail) && wave >= 1 && wave <= 5) {
            const unsigned sig = mode == 2 ? 1 : 0;
            dev->lock();
            Signal* g = dev->signal(chan_num, sig);
            switch (wave) {
            case 1: g->source_square(val1, val2, period, duty, phase); break;
            case 2: g->source_sawtooth(val1, val2, period, phase); break;
            case 3: g->source_stairstep(val1, val2, period, phase); break;
            case 4: g->source_sine(val1, val2, period, phase); break;
            case 5: g->source_triangle(val1, val2, period, phase); break;
            }
            released = take_lent(dev, chan_num, sig);
            dev->unlock();
        }
    }
    if (fail)
        return fail.raise();
    Py_RETURN_NONE;
}

// An array of n values, or null when no such array can be had. A new-expression whose
// size overflows throws, even in its nothrow form: lengths come from scripts, so the size is
// checked first.
std::unique_ptr<value_t[]> new_values(Py_ssize_t n)
{
    if (n < 0 || static_cast<size_t>(n) > PTRDIFF_MAX / sizeof(value_t))
        return nullptr;
    return std::unique_ptr<value_t[]>(new (std::nothrow) value_t[n ? n : 1]);
}

const char* const buffer_type_error = "set_output_buffer() first arg must be a list of floats";

PyObject* setOutputArbitrary(PyObject*, PyObject* args)
{
    PyObject* buf;
    const char* dev_serial;
    int chan_num, mode, repeat;
    if (!PyArg_ParseTuple(args, "Osiii", &buf, &dev_serial, &chan_num, &mode, &repeat))
        return nullptr;

    const Py_ssize_t buf_len = PyObject_Length(buf);
    if (buf_len < 0) {
        PyErr_SetString(PyExc_TypeError, buffer_type_error);
        return nullptr;
    }
    std::unique_ptr<value_t[]> dev_buf = new_values(buf_len);
    if (!dev_buf)
        return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < buf_len; i++) {
        PyObject* item = PySequence_GetItem(buf, i);
        if (!item || !PyFloat_Check(item)) {
            Py_XDECREF(item);
            PyErr_SetString(PyExc_TypeError, buffer_type_error);
            return nullptr;
        }
        const double x = PyFloat_AS_DOUBLE(item);
        Py_DECREF(item);
        if (!std::isfinite(x)) {
            PyErr_SetString(PyExc_ValueError, "set_output_buffer() values must be finite");
            return nullptr;
        }
        // Six digits after the point, exactly as "%f" writes them, read back and narrowed.
        char text[400];
        std::snprintf(text, sizeof text, "%f", x);
        dev_buf[i] = static_cast<value_t>(std::strtod(text, nullptr));
    }

    const std::string serial = serial_arg(dev_serial);
    Failure fail;
    std::unique_ptr<value_t[]> released;
    {
        Unlocked ctx;
        Device* dev = get_device(serial, fail);
        if (dev && check_channel(chan_num, fail)) {
            if (mode != 0 && mode != 1) {
                fail.set(PyExc_ValueError, "invalid signal number");
            } else {
                dev->lock();
                dev->signal(chan_num, mode)->source_buffer(dev_buf.get(), buf_len, repeat > 0);
                released = take_lent(dev, chan_num, mode);
                mod.lent[std::make_tuple(dev, unsigned(chan_num), unsigned(mode))] =
                    std::move(dev_buf);
                dev->unlock();
            }
        }
    }
    if (fail)
        return fail.raise();
    Py_RETURN_NONE;
}

// -------------------------------------------------------------------------- captures

PyObject* getInputs(PyObject*, PyObject* args)
{
    const char* dev_serial;
    int chan_num, nsamples;
    if (!PyArg_ParseTuple(args, "sii", &dev_serial, &chan_num, &nsamples))
        return nullptr;
    const std::string serial = serial_arg(dev_serial);
    CaptureBuffers bufs(2);
    Failure fail;
    CaptureResult r = CaptureResult::ok;
    {
        Unlocked ctx;
        Device* dev = get_device(serial, fail);
        if (dev && check_channel(chan_num, fail) && check_count(nsamples, fail) && nsamples > 0 &&
            make_buffers(bufs, 2, nsamples, fail)) {
            r = capture(ctx, dev, chan_num, 1, nsamples, bufs);
            capture_failure(r, fail);
        }
    }
    if (r == CaptureResult::interrupted)
        return rearm_interrupt();
    if (fail)
        return fail.raise();
    return sample_list(bufs[0], bufs[1]);
}

PyObject* getAllInputs(PyObject*, PyObject* args)
{
    const char* dev_serial;
    int nsamples;
    if (!PyArg_ParseTuple(args, "si", &dev_serial, &nsamples))
        return nullptr;
    const std::string serial = serial_arg(dev_serial);
    CaptureBuffers bufs;
    unsigned num_channels = 0;
    Failure fail;
    CaptureResult r = CaptureResult::ok;
    {
        Unlocked ctx;
        Device* dev = get_device(serial, fail);
        if (dev && check_count(nsamples, fail)) {
            num_channels = dev->info()->channel_count;
            if (!make_buffers(bufs, 2 * num_channels, nsamples, fail))
                num_channels = 0;
            else if (nsamples > 0) {
                r = capture(ctx, dev, 0, num_channels, nsamples, bufs);
                capture_failure(r, fail);
            }
        }
    }
    if (r == CaptureResult::interrupted)
        return rearm_interrupt();
    if (fail)
        return fail.raise();

    PyObject* all_samples = PyList_New(num_channels);
    if (!all_samples)
        return nullptr;
    for (unsigned c = 0; c < num_channels; c++) {
        PyObject* samples = sample_list(bufs[2 * c], bufs[2 * c + 1]);
        if (!samples) {
            Py_DECREF(all_samples);
            return nullptr;
        }
        PyList_SET_ITEM(all_samples, c, samples);
    }
    return all_samples;
}

// ------------------------------------------------------------------ control requests

// Holds a buffer view of ctrl_transfer's data for the length of the call.
// A thread unwound by the interpreter's teardown holds no interpreter lock: the view is
// left to the process's end then.
struct View {
    Py_buffer b;
    bool held = false;
    ~View()
    {
#if IVX_PY3
        if (!PyGILState_Check())
            return;
#endif
        if (held)
            PyBuffer_Release(&b);
    }
};

PyObject* ctrlTransfer(PyObject*, PyObject* args)
{
    const char* dev_serial;
    unsigned bmRequestType, bRequest, wValue, wIndex, wLength, timeout;
    PyObject* data;
    if (!PyArg_ParseTuple(args, "sIIIIOII", &dev_serial, &bmRequestType, &bRequest, &wValue,
                          &wIndex, &data, &wLength, &timeout))
        return nullptr;

    const bool to_host = (bmRequestType & 0x80) != 0;
    View view;
    bool no_data = false;
#if IVX_PY3
    if (PyUnicode_Check(data)) {
        // The text "0" (or any text starting with "0") still stands for "no data stage".
        if (PyUnicode_GET_LENGTH(data) == 0 || PyUnicode_READ_CHAR(data, 0) != '0') {
            PyErr_SetString(PyExc_TypeError, "ctrl_transfer() data must be a bytes-like object");
            return nullptr;
        }
        no_data = true;
    } else
#endif
    {
        if (PyObject_GetBuffer(data, &view.b, PyBUF_SIMPLE) < 0) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError,
                            IVX_PY3 ? "ctrl_transfer() data must be a bytes-like object"
                                    : "ctrl_transfer() data must be a string or a buffer");
            return nullptr;
        }
        view.held = true;
        no_data = view.b.len > 0 && static_cast<const char*>(view.b.buf)[0] == '0';
    }

    const Py_ssize_t available = no_data ? 0 : view.b.len;
    if (!no_data && to_host && view.b.readonly) {
        PyErr_SetString(PyExc_TypeError, "ctrl_transfer() data of a device-to-host request must "
                                         "be a writable buffer such as a bytearray");
        return nullptr;
    }
    if (static_cast<Py_ssize_t>(wLength) > available) {
        PyErr_SetString(PyExc_ValueError, no_data ? "ctrl_transfer() wLength needs a data buffer"
                                                  : "ctrl_transfer() data is shorter than wLength");
        return nullptr;
    }

    // The request goes through a copy: immutable data is never written, and the transport
    // never sees Python memory.
    const unsigned len = wLength & 0xFFFF;
    std::vector<unsigned char> stage(no_data ? 0 : len);
    if (!no_data && !to_host && len)
        std::memcpy(stage.data(), view.b.buf, len);

    const std::string serial = serial_arg(dev_serial);
    Failure fail;
    int r = 0;
    {
        Unlocked ctx;
        if (Device* dev = get_device(serial, fail))
            r = dev->ctrl_transfer(bmRequestType, bRequest, wValue, wIndex,
                                   no_data ? nullptr : stage.data(), wLength, timeout);
    }
    if (fail)
        return fail.raise();
    if (r < 0) {
        PyErr_SetString(PyExc_IOError,
                        (std::string("control transfer failed: ") + libusb_error_name(r)).c_str());
        return nullptr;
    }
    if (!no_data && to_host && r > 0)
        std::memcpy(view.b.buf, stage.data(), std::min<size_t>(r, len));
    return int_from(r);
}

// ------------------------------------------------------------------ streaming iterator

// Items an iterator has taken from the queues and not yet returned. Taking them in batches
// keeps the lock off the per-item path and frees the queues at once, so a script that keeps
// up loses nothing when a whole transfer's values arrive together. Touched only with the
// interpreter lock held.
struct Taken {
    std::vector<Item> items;
    size_t pos = 0;

    bool empty() const { return pos == items.size(); }
    void append(const Item* from, size_t n)
    {
        items.erase(items.begin(), items.begin() + pos);
        pos = 0;
        items.insert(items.end(), from, from + n);
    }
};

// Where a thread takes a batch, outside the interpreter lock when it has to wait.
Item* batch_space()
{
    static thread_local std::unique_ptr<Item[]> batch(new Item[QUEUE_SPACE]);
    return batch.get();
}

// Beyond the bare object header, each iterator knows its own stream: an iterator whose
// stream was ended by a capture, a listing or a newer stream stops, while the newer one runs.
struct InputsObject {
    PyObject_HEAD
    uint64_t stream; // the stream this iterator reads; 0 for none
    Taken* taken;
};

// The slots are filled in by prepare(); only the object header is set here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject inputs_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* inputs_iter(PyObject*, PyObject* args)
{
    const char* dev_serial;
    if (!PyArg_ParseTuple(args, "s", &dev_serial))
        return nullptr;
    const std::string serial = serial_arg(dev_serial);
    InputsObject* it = PyObject_New(InputsObject, &inputs_type);
    if (!it)
        return nullptr;
    it->stream = 0;
    it->taken = nullptr;
    try {
        it->taken = new Taken;
        it->taken->items.reserve(QUEUE_SPACE);
    } catch (const std::bad_alloc&) {
        Py_DECREF(it);
        return PyErr_NoMemory();
    }

    Failure fail;
    {
        Unlocked ctx;
        if (Device* dev = get_device(serial, fail)) {
            Session* s = mod.session.load();
            end_stream(true);
            static const std::pair<unsigned, unsigned> sinks[4] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
            // Only the named instrument feeds the queues: the sinks that an earlier stream
            // left on another one would mix its values into this stream's.
            if (mod.sink_dev && mod.sink_dev != dev) {
                mod.sink_dev->lock();
                for (const auto& c : sinks)
                    mod.sink_dev->signal(c.first, c.second)->measure_buffer(nullptr, 0);
                mod.sink_dev->unlock();
            }
            mod.sink_dev = dev;
            dev->lock();
            for (unsigned k = 0; k < 4; k++) {
                dev->signal(sinks[k].first, sinks[k].second)->measure_callback([k](value_t v) {
                    stream.push_value(k, v);
                });
            }
            dev->unlock();
            s->configure(SAMPLE_RATE);
            it->stream = mod.stream_id = mod.latest_stream = mod.latest_stream + 1;
            stream.begin(it->stream);
            mod.stream_running = true;
            stream.forget_pending_instant();
            s->start(0);
            // A script that starts iterating at once misses none of the first transfer.
            stream.started();
        }
    }
    if (fail) {
        Py_DECREF(it);
        return fail.raise();
    }
    return reinterpret_cast<PyObject*>(it);
}

PyObject* build_item(const Item& item)
{
    PyObject* a = pair(item.v[0], item.v[1]);
    PyObject* b = a ? pair(item.v[2], item.v[3]) : nullptr;
    PyObject* t = b ? PyTuple_New(2) : nullptr;
    if (!t) {
        Py_XDECREF(a);
        Py_XDECREF(b);
        return nullptr;
    }
    PyTuple_SET_ITEM(t, 0, a);
    PyTuple_SET_ITEM(t, 1, b);
    return t;
}

PyObject* inputs_iternext(PyObject* self)
{
    InputsObject* it = reinterpret_cast<InputsObject*>(self);
    Taken& taken = *it->taken;
    stream.enter_next(it->stream);
    if (taken.empty()) {
        Item* batch = batch_space();
        // Taken with the interpreter lock held: no holder of signal_mtx ever waits for it.
        long r = stream.take(it->stream, batch, QUEUE_SPACE);
        if (r > 0)
            taken.append(batch, r);
        while (r < 0) {
            // Nothing queued yet: wait in slices with the interpreter lock released.
            PyThreadState* ts = PyEval_SaveThread();
            r = stream.wait_and_take(it->stream, batch, QUEUE_SPACE, SLICE_MS, [] {
                Session* s = mod.session.load();
                return s && s->wait_for_completion(0);
            });
            take_interpreter(ts);
            if (r > 0)
                taken.append(batch, r); // another thread may have filled it meanwhile
            else if (r < 0 && PyErr_CheckSignals() < 0)
                return nullptr;
        }
        if (taken.empty()) {
            if (stream.take_failure(it->stream)) {
                PyErr_SetString(PyExc_IOError,
                                "stream failed: the instrument reported an error or left the bus");
            }
            return nullptr; // without an exception set: StopIteration
        }
    }
    return build_item(taken.items[taken.pos++]);
}

void inputs_dealloc(PyObject* self)
{
    InputsObject* it = reinterpret_cast<InputsObject*>(self);
    if (it->stream != 0) {
        Unlocked ctx;
        // Only the newest stream's iterator stops the run and empties the queues: an older
        // one's stream has already ended, and the queues may belong to a newer one.
        if (mod.stream_running && mod.stream_id == it->stream)
            end_stream();
        if (mod.latest_stream == it->stream)
            stream.clear();
    }
    delete it->taken;
    Py_TYPE(self)->tp_free(self);
}

// ------------------------------------------------------------------------ the module

PyMethodDef libpyivx_methods[] = {
    {"setup", initSession, METH_VARARGS, "start session"},
    {"get_dev_info", getDevInfo, METH_VARARGS, "get device information"},
    {"cleanup", cleanupSession, METH_VARARGS, "end session"},
    {"set_mode", setMode, METH_VARARGS, "set channel mode"},
    {"get_inputs", getInputs, METH_VARARGS, "get measured voltage and current from a channel"},
    {"get_all_inputs", getAllInputs, METH_VARARGS,
     "get measured voltage and current from all channels"},
    {"iterate_inputs", inputs_iter, METH_VARARGS,
     "iterate over measured voltage and current from selected channels"},
    {"set_output_constant", setOutputConstant, METH_VARARGS, "set channel output - constant"},
    {"set_output_wave", setOutputWave, METH_VARARGS, "set channel output - wave"},
    {"set_output_buffer", setOutputArbitrary, METH_VARARGS, "set channel output - arbitrary wave"},
    {"ctrl_transfer", ctrlTransfer, METH_VARARGS, "initiate a control transfer"},
    {nullptr, nullptr, 0, nullptr},
};

// Finalises the iterator type and registers the exit hook; false with the error set.
bool prepare()
{
    inputs_type.tp_name = "inputs._MyIter";
    inputs_type.tp_basicsize = sizeof(InputsObject);
    inputs_type.tp_itemsize = 0;
    inputs_type.tp_dealloc = inputs_dealloc;
    inputs_type.tp_flags = Py_TPFLAGS_DEFAULT;
    inputs_type.tp_doc = "Signal inputs iterator";
    inputs_type.tp_iter = PyObject_SelfIter;
    inputs_type.tp_iternext = inputs_iternext;
    if (PyType_Ready(&inputs_type) < 0)
        return false;
    static bool hooked = false;
    if (!hooked)
        hooked = Py_AtExit(exit_hook) == 0;
    return true;
}

#if IVX_PY3
PyModuleDef libpyivx_module = {
    PyModuleDef_HEAD_INIT,
    "libpyivx",
    nullptr,
    -1,
    libpyivx_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
#endif

} // namespace

#if IVX_PY3
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_libpyivx()
{
    if (!prepare())
        return nullptr;
    return PyModule_Create(&libpyivx_module);
}
#else
extern "C" __attribute__((visibility("default"))) void initlibpyivx()
{
    if (!Py_InitModule4("libpyivx", libpyivx_methods, nullptr, nullptr, PYTHON_API_VERSION))
        return;
    prepare();
}
#endif
