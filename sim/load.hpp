// The load model of the virtual instruments: what each channel's pin is wired to (nothing, a
// resistor or a short to a reference voltage, a resistor with a capacitor across it, a diode
// behind a series resistor) and what the instrument measures when it forces a voltage, forces
// a current or leaves the pin at high impedance. Shared by both models.
#pragma once

#include <random>
#include <string>

namespace ivxsim {

// How a channel drives its pin for one sample instant.
enum class Mode { high_z, svmi, simv };

enum class LoadKind {
    open,     // nothing connected
    resistor, // `ohms` to `vref` (a short: 0 ohms)
    rc,       // `ohms` in parallel with `farads`, to `vref`
    diode,    // pin - `ohms` - anode, cathode to ground (Shockley: i_sat, ideality)
};

struct Load {
    LoadKind kind = LoadKind::open;
    double ohms = 0;
    double vref = 0;
    double farads = 0;
    double i_sat = 0;
    double ideality = 1;
};

struct Measured {
    double v; // volts at the pin
    double i; // amperes out of the instrument into the load
};

// The voltage span both instruments can reach at the pin.
constexpr double pin_v_min = 0.0;
constexpr double pin_v_max = 5.0;
// kT/q at 300 K, the diode's thermal voltage.
constexpr double thermal_voltage = 0.025852;

// The measured values of one channel for one sample instant, once the load has settled (a
// capacitor carries no current). `forced` is the voltage (svmi) or current (simv) the
// instrument is told to force, ignored at high impedance; `i_limit` is the largest current
// magnitude the instrument can deliver. Pure: no noise, no state.
Measured measure(const Load& load, Mode mode, double forced, double i_limit);

// The diode load's current at pin voltage `v` (its series resistor included).
double diode_current(const Load& load, double v);

// The state of a capacitor between sample instants: the voltage across it, and when that was.
struct RcState {
    double v = 0;
    double t = 0;
    bool started = false;
};

// One sample instant at paced time `t` of an RC load, `period` seconds after the previous
// sample of a stream (a longer gap, between runs, passes with the pin at high impedance):
// the measured values at the end of the instant, with the capacitor's voltage carried in
// `state`.
Measured measure_rc(const Load& load, RcState& state, Mode mode, double forced, double i_limit,
                    double t, double period);

// "open", "short", "OHMS", "OHMS@VOLTS", "rc:OHMS:FARADS", "rc:OHMS:FARADS@VOLTS" or
// "diode:IS:N:OHMS" (ohms finite and above 0, or at least 0 behind a diode; farads and the
// saturation current above 0; the ideality factor from 0.5 to 10); false otherwise.
bool parse_load(const std::string& text, Load* load);

// The loads of both channels of one instrument and the noise on its measured voltages: the
// settings every model shares (keys load_a, load_b, noise).
class Loads {
public:
    static bool knows(const std::string& key);
    // False for a bad value (the setting is then left as it was).
    bool set(const std::string& key, const std::string& value);

    // The values of channel `chan` (0 = A, 1 = B) at the sample instant at paced time `t`,
    // `period` seconds after the stream's previous one, plus the configured gaussian noise on
    // the voltage. The noise comes from a generator with a fixed seed, restarted whenever the
    // noise is set, so a run after a given setting always sees the same values.
    Measured measure(unsigned chan, Mode mode, double forced, double i_limit, double t,
                     double period);

    const Load& load(unsigned chan) const { return m_load[chan]; }

private:
    Load m_load[2];
    RcState m_rc[2];
    // The diode's latest operating point, since a staircase asks for the same one often.
    struct Solved {
        bool valid = false;
        Mode mode = Mode::high_z;
        double forced = 0, i_limit = 0;
        Measured m{0, 0};
    } m_solved[2];
    double m_noise = 0;
    std::mt19937 m_rng{noise_seed};
    std::normal_distribution<double> m_gauss{0.0, 1.0};
    static constexpr unsigned noise_seed = 20260101;
};

} // namespace ivxsim
