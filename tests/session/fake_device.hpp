// A Device that talks to no instrument: it records the session's calls in a shared log and
// lets a test play the driver's part (completion, progress, error reports) by hand. Used by
// the collection and run-control tests, where the session's own rules are the subject.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <libusb.h>

#include "libivx.hpp"

namespace ivxtest {

class FakeDevice : public ivx::Device {
public:
    FakeDevice(ivx::Session* session, std::string name, std::vector<std::string>* log)
        : Device(session, nullptr), m_name(std::move(name)), m_log(log)
    {
    }

    const sl_device_info* info() const override { return nullptr; }
    const sl_channel_info* channel_info(unsigned) const override { return nullptr; }
    ivx::Signal* signal(unsigned, unsigned) override { return nullptr; }
    int set_mode(unsigned, unsigned) override { return 0; }
    void sync() override { note("sync"); }

    // What start_run does besides logging; empty: nothing (the run waits for finish()).
    std::function<void(FakeDevice&)> on_start_run;

    // The driver's last completion, as the event thread would make it.
    void finish()
    {
        std::lock_guard<std::mutex> hold(m_state);
        m_session->completion();
    }
    void received(sample_t n)
    {
        std::lock_guard<std::mutex> hold(m_state);
        m_in_sampleno.store(n, std::memory_order_relaxed);
        m_session->progress();
    }
    void error(int status, const char* tag)
    {
        std::lock_guard<std::mutex> hold(m_state);
        m_session->handle_error(status, tag);
    }

    int added_calls = 0;
    int removed_calls = 0;
    int cancel_calls = 0;

    int added() override
    {
        added_calls++;
        return 0;
    }
    int removed() override
    {
        removed_calls++;
        return 0;
    }
    void configure(uint64_t rate) override { note("configure " + std::to_string(rate)); }
    int on() override
    {
        note("on");
        return 0;
    }
    int off() override
    {
        note("off");
        return 0;
    }
    void start_run(sample_t n) override
    {
        note("start_run " + std::to_string(n));
        std::lock_guard<std::mutex> hold(m_state);
        if (on_start_run)
            on_start_run(*this);
    }
    // Called by the session with another device's m_state possibly held: no locking here.
    void cancel() override
    {
        cancel_calls++;
        note("cancel");
    }

    // start_run runs on_start_run with m_state held, as a driver does.
    void completion_locked() { m_session->completion(); }
    void error_locked(int status, const char* tag) { m_session->handle_error(status, tag); }
    void received_locked(sample_t n)
    {
        m_in_sampleno.store(n, std::memory_order_relaxed);
        m_session->progress();
    }

private:
    void note(const std::string& what)
    {
        if (m_log)
            m_log->push_back(m_name + " " + what);
    }

    std::string m_name;
    std::vector<std::string>* m_log;
};

} // namespace ivxtest
