// C++ additions to the virtual bus's control API (sim/ivxsim.h) for tests that bring their
// own instrument model instead of a description: the model goes onto the bus like any instrument
// added by ivxsim_add, with the same ids, faults, log and hotplug announcement.
#pragma once

#include <memory>

#include "model.hpp"

namespace ivxsim {

// Adds an instrument driven by `model` and announces its arrival; returns its id, or -1 for
// a null model. Thread-safe, like the functions of ivxsim.h. The bus calls the model with
// its lock held, so a test must not touch the model object itself once it is added; it
// talks to it through control requests, ivxsim_set (which calls Model::set) and the bus.
int add_model(std::unique_ptr<Model> model);

} // namespace ivxsim
