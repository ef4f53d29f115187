// The C interface's control of the library's log sink: which lines pass and where they go.
#include "handles.hpp"
#include "internal.hpp"

extern "C" void ivx_set_log_callback(ivx_context*, int level,
                                     void (*cb)(int level, const char* line, void* user),
                                     void* user)
{
    // The sink is process-wide, so any context (or none) may set it; a level outside the
    // known ones is taken as the nearest.
    ivx::set_log_sink(level, cb, user);
}
