// The load model of the virtual instruments: what each channel's pin is wired to (a resistor
// to a reference voltage, or nothing) and what the instrument measures when it forces a
// voltage, forces a current or leaves the pin at high impedance. Shared by both models.
#pragma once

#include <random>
#include <string>

namespace ivxsim {

// How a channel drives its pin for one sample instant.
enum class Mode { high_z, svmi, simv };

// A resistor of `ohms` to the voltage `vref`, or an open circuit.
struct Load {
    bool open = true;
    double ohms = 0;
    double vref = 0;
};

struct Measured {
    double v; // volts at the pin
    double i; // amperes out of the instrument into the load
};

// The voltage span both instruments can reach at the pin.
constexpr double pin_v_min = 0.0;
constexpr double pin_v_max = 5.0;

// The measured values of one channel for one sample instant. `forced` is the voltage (svmi)
// or current (simv) the instrument is told to force, ignored at high impedance; `i_limit` is
// the largest current magnitude the instrument can deliver. Pure: no noise, no state.
Measured measure(const Load& load, Mode mode, double forced, double i_limit);

// "open", "OHMS" or "OHMS@VOLTS" (ohms finite and above 0, volts finite); false otherwise.
bool parse_load(const std::string& text, Load* load);

// The loads of both channels of one instrument and the noise on its measured voltages: the
// settings every model shares (keys load_a, load_b, noise).
class Loads {
public:
    static bool knows(const std::string& key);
    // False for a bad value (the setting is then left as it was).
    bool set(const std::string& key, const std::string& value);

    // measure() on channel `chan` (0 = A, 1 = B) plus the configured gaussian noise on the
    // voltage. The noise comes from a generator with a fixed seed, restarted whenever the
    // noise is set, so a run after a given setting always sees the same values.
    Measured measure(unsigned chan, Mode mode, double forced, double i_limit);

    const Load& load(unsigned chan) const { return m_load[chan]; }

private:
    Load m_load[2];
    double m_noise = 0;
    std::mt19937 m_rng{noise_seed};
    std::normal_distribution<double> m_gauss{0.0, 1.0};
    static constexpr unsigned noise_seed = 20260101;
};

} // namespace ivxsim
