// The load model: an open circuit, a resistor or short to a reference voltage, an RC whose
// capacitor settles with its time constant, or a diode behind a series resistor on each
// channel, and the compliance limits of the instrument driving it (its current range, the
// 0..5 V pin span).
#include "load.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "model_description.hpp"

namespace ivxsim {

namespace {

Measured resistor_svmi(const Load& load, double v, double i_limit)
{
    if (load.ohms <= 0) {
        // A short: any difference from vref asks for more than the instrument can give, and
        // the pin stays at vref while it delivers its largest current.
        if (v == load.vref)
            return {v, 0.0};
        return {load.vref, v > load.vref ? i_limit : -i_limit};
    }
    double i = (v - load.vref) / load.ohms;
    if (i > i_limit || i < -i_limit) {
        // In compliance: the instrument delivers its largest current and the pin
        // settles where that current puts it on the resistor.
        i = i > 0 ? i_limit : -i_limit;
        v = load.vref + i * load.ohms;
    }
    return {v, i};
}

Measured resistor_simv(const Load& load, double i)
{
    double v = load.vref + i * load.ohms;
    if (v > pin_v_max || v < pin_v_min) {
        v = v > pin_v_max ? pin_v_max : pin_v_min;
        if (load.ohms > 0)
            i = (v - load.vref) / load.ohms;
    }
    return {v, i};
}

// The pin voltage at which the diode load carries `i` (above -i_sat).
double diode_voltage(const Load& load, double i)
{
    return i * load.ohms + load.ideality * thermal_voltage * std::log1p(i / load.i_sat);
}

Measured diode(const Load& load, Mode mode, double forced, double i_limit)
{
    if (mode == Mode::svmi) {
        double i = diode_current(load, forced);
        if (i > i_limit)
            return {diode_voltage(load, i_limit), i_limit};
        return {forced, i};
    }
    double i = forced;
    // The diode blocks: a current out of the pin would pull it below the lowest it reaches.
    if (i <= 0)
        return {pin_v_min, diode_current(load, pin_v_min)};
    double v = diode_voltage(load, i);
    if (v > pin_v_max)
        return {pin_v_max, diode_current(load, pin_v_max)};
    return {v, i};
}

} // namespace

double diode_current(const Load& load, double v)
{
    const double nvt = load.ideality * thermal_voltage;
    const double is = load.i_sat;
    if (load.ohms <= 0) {
        const double x = v / nvt;
        return x > 700 ? std::numeric_limits<double>::infinity() : is * std::expm1(x);
    }
    // The diode's own voltage vd solves vd + R * is * (exp(vd / nvt) - 1) = v; the left side
    // rises with vd, so Newton steps kept inside a shrinking bracket always converge.
    const double r = load.ohms;
    double lo = std::min(v, 0.0);
    double hi = std::max(v, 0.0);
    if (v > 0)
        hi = std::min(hi, nvt * std::log1p(v / (r * is)));
    double vd = hi;
    for (int k = 0; k < 200; ++k) {
        const double e = std::expm1(vd / nvt);
        const double g = vd + r * is * e - v;
        if (g > 0)
            hi = vd;
        else
            lo = vd;
        double next = vd - g / (1 + r * is * (e + 1) / nvt);
        if (!(next >= lo && next <= hi))
            next = 0.5 * (lo + hi);
        const bool done = std::fabs(next - vd) <= 1e-15 + 1e-14 * std::fabs(vd);
        vd = next;
        if (done)
            break;
    }
    return is * std::expm1(vd / nvt);
}

Measured measure(const Load& load, Mode mode, double forced, double i_limit)
{
    if (mode == Mode::high_z) {
        if (load.kind == LoadKind::resistor || load.kind == LoadKind::rc)
            return {load.vref, 0.0};
        return {0.0, 0.0};
    }
    if (mode == Mode::simv)
        // A current code can ask for more than the instrument's range; it delivers at most
        // its range.
        forced = std::clamp(forced, -i_limit, i_limit);
    switch (load.kind) {
    case LoadKind::open:
        if (mode == Mode::svmi)
            return {forced, 0.0};
        return {forced > 0 ? pin_v_max : pin_v_min, 0.0};
    case LoadKind::resistor:
    case LoadKind::rc:
        return mode == Mode::svmi ? resistor_svmi(load, forced, i_limit)
                                  : resistor_simv(load, forced);
    case LoadKind::diode: return diode(load, mode, forced, i_limit);
    }
    return {0.0, 0.0};
}

Measured measure_rc(const Load& load, RcState& state, Mode mode, double forced, double i_limit,
                    double t, double period)
{
    const double tau = load.ohms * load.farads;
    const double r = load.ohms;
    if (!state.started) {
        state = RcState{load.vref, t - period, true};
    }
    double dt = t - state.t;
    if (dt > 1.5 * period) {
        // Between runs the pin is left alone: the capacitor discharges through its resistor.
        state.v = load.vref + (state.v - load.vref) * std::exp(-(dt - period) / tau);
        dt = period;
    }
    state.t = t;
    if (!(dt > 0))
        dt = 0;
    // Over dt at a constant current i the capacitor's voltage moves exponentially towards
    // vref + i * r: v(dt) = vref + i * r + (v0 - vref - i * r) * e.
    const double e = std::exp(-dt / tau);
    const double v0 = state.v - load.vref;
    // The constant current that brings the capacitor to `v` by the end of the instant.
    auto current_to = [&](double v) {
        if (e >= 1)
            return v - load.vref == v0 ? v0 / r : (v - load.vref > v0 ? 1 : -1) * HUGE_VAL;
        return ((v - load.vref) - v0 * e) / (r * (1 - e));
    };
    auto after = [&](double i) { return load.vref + i * r + (v0 - i * r) * e; };

    Measured m{0, 0};
    if (mode == Mode::svmi) {
        const double i = current_to(forced);
        if (i > i_limit || i < -i_limit) {
            const double held = i > 0 ? i_limit : -i_limit;
            m = {after(held), held};
        } else {
            m = {forced, i};
        }
    } else if (mode == Mode::simv) {
        const double i = std::clamp(forced, -i_limit, i_limit);
        m = {after(i), i};
        if (m.v > pin_v_max || m.v < pin_v_min) {
            const double rail = m.v > pin_v_max ? pin_v_max : pin_v_min;
            m = {rail, current_to(rail)};
        }
    } else {
        m = {after(0.0), 0.0};
    }
    state.v = m.v;
    return m;
}

bool parse_load(const std::string& text, Load* load)
{
    if (text == "open" || text == "short") {
        *load = Load{};
        if (text == "short")
            load->kind = LoadKind::resistor;
        return true;
    }
    // The fields of "kind:a:b[:c]" after the kind.
    auto fields = [](const std::string& s, size_t from) {
        std::vector<std::string> out;
        size_t start = from;
        for (;;) {
            size_t colon = s.find(':', start);
            out.push_back(s.substr(start, colon == std::string::npos ? colon : colon - start));
            if (colon == std::string::npos)
                return out;
            start = colon + 1;
        }
    };
    Load parsed;
    std::string body = text;
    if (text.compare(0, 6, "diode:") == 0) {
        std::vector<std::string> f = fields(text, 6);
        parsed.kind = LoadKind::diode;
        if (f.size() != 3 || !parse_double(f[0], &parsed.i_sat) || !(parsed.i_sat > 0) ||
            !parse_double(f[1], &parsed.ideality) || !(parsed.ideality >= 0.5) ||
            !(parsed.ideality <= 10) || !parse_double(f[2], &parsed.ohms) || !(parsed.ohms >= 0))
            return false;
        *load = parsed;
        return true;
    }
    size_t at = text.find('@');
    if (at != std::string::npos && !parse_double(text.substr(at + 1), &parsed.vref))
        return false;
    body = text.substr(0, at);
    if (body.compare(0, 3, "rc:") == 0) {
        std::vector<std::string> f = fields(body, 3);
        parsed.kind = LoadKind::rc;
        if (f.size() != 2 || !parse_double(f[1], &parsed.farads) || !(parsed.farads > 0))
            return false;
        body = f[0];
    } else {
        parsed.kind = LoadKind::resistor;
    }
    if (!parse_double(body, &parsed.ohms) || !(parsed.ohms > 0))
        return false;
    *load = parsed;
    return true;
}

bool Loads::knows(const std::string& key)
{
    return key == "load_a" || key == "load_b" || key == "noise";
}

bool Loads::set(const std::string& key, const std::string& value)
{
    if (key == "load_a" || key == "load_b") {
        const unsigned chan = key == "load_a" ? 0 : 1;
        if (!parse_load(value, &m_load[chan]))
            return false;
        m_rc[chan] = RcState{};
        m_solved[chan] = Solved{};
        return true;
    }
    if (key == "noise") {
        double sigma = 0;
        if (!parse_double(value, &sigma) || sigma < 0)
            return false;
        m_noise = sigma;
        m_rng.seed(noise_seed);
        m_gauss.reset();
        return true;
    }
    return false;
}

Measured Loads::measure(unsigned chan, Mode mode, double forced, double i_limit, double t,
                        double period)
{
    const Load& load = m_load[chan];
    Measured m{0, 0};
    if (load.kind == LoadKind::rc) {
        m = measure_rc(load, m_rc[chan], mode, forced, i_limit, t, period);
    } else if (load.kind == LoadKind::diode) {
        Solved& s = m_solved[chan];
        if (!s.valid || s.mode != mode || s.forced != forced || s.i_limit != i_limit)
            s = Solved{true, mode, forced, i_limit, ivxsim::measure(load, mode, forced, i_limit)};
        m = s.m;
    } else {
        m = ivxsim::measure(load, mode, forced, i_limit);
    }
    if (m_noise > 0)
        m.v += m_noise * m_gauss(m_rng);
    return m;
}

} // namespace ivxsim
