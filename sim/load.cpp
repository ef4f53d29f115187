// The load model: a resistor to a reference voltage or an open circuit on each channel, and
// the compliance limits of the instrument driving it (its current range, the 0..5 V pin span).
#include "load.hpp"

#include <algorithm>

#include "model_description.hpp"

namespace ivxsim {

Measured measure(const Load& load, Mode mode, double forced, double i_limit)
{
    switch (mode) {
    case Mode::svmi: {
        double v = forced;
        if (load.open)
            return {v, 0.0};
        double i = (v - load.vref) / load.ohms;
        if (i > i_limit || i < -i_limit) {
            // In compliance: the instrument delivers its largest current and the pin
            // settles where that current puts it on the resistor.
            i = i > 0 ? i_limit : -i_limit;
            v = load.vref + i * load.ohms;
        }
        return {v, i};
    }
    case Mode::simv: {
        // A current code can ask for more than the instrument's range; it delivers at most
        // its range.
        double i = std::clamp(forced, -i_limit, i_limit);
        if (load.open)
            return {i > 0 ? pin_v_max : pin_v_min, 0.0};
        double v = load.vref + i * load.ohms;
        if (v > pin_v_max || v < pin_v_min) {
            v = v > pin_v_max ? pin_v_max : pin_v_min;
            i = (v - load.vref) / load.ohms;
        }
        return {v, i};
    }
    case Mode::high_z: break;
    }
    return {load.open ? 0.0 : load.vref, 0.0};
}

bool parse_load(const std::string& text, Load* load)
{
    if (text == "open") {
        *load = Load{};
        return true;
    }
    size_t at = text.find('@');
    double ohms = 0, vref = 0;
    if (!parse_double(text.substr(0, at), &ohms) || !(ohms > 0))
        return false;
    if (at != std::string::npos && !parse_double(text.substr(at + 1), &vref))
        return false;
    *load = Load{false, ohms, vref};
    return true;
}

bool Loads::knows(const std::string& key)
{
    return key == "load_a" || key == "load_b" || key == "noise";
}

bool Loads::set(const std::string& key, const std::string& value)
{
    if (key == "load_a" || key == "load_b")
        return parse_load(value, &m_load[key == "load_a" ? 0 : 1]);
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

Measured Loads::measure(unsigned chan, Mode mode, double forced, double i_limit)
{
    Measured m = ivxsim::measure(m_load[chan], mode, forced, i_limit);
    if (m_noise > 0)
        m.v += m_noise * m_gauss(m_rng);
    return m;
}

} // namespace ivxsim
