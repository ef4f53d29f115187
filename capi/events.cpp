// The C interface's output events: the source and mode changes and the output underruns of a
// device's run, each at the index of the first sample that carries it, as the library's
// driver reports them.
#include <algorithm>

#include "handles.hpp"
#include "ivx.h"
#include "libivx.hpp"

extern "C" long ivx_output_events(ivx_device* dev, ivx_output_event* out, size_t max)
{
    if (!dev || (!out && max != 0))
        return IVX_ERROR_INVALID_PARAM;
    constexpr size_t batch = 32;
    ivx::OutputEvent got[batch];
    size_t total = 0;
    // The driver's list is guarded by the device's run state: completions wait meanwhile.
    dev->dev->lock();
    while (total < max) {
        const size_t n = dev->dev->take_output_events(got, std::min(batch, max - total));
        for (size_t k = 0; k < n; ++k) {
            ivx_output_event& e = out[total + k];
            e.kind = static_cast<int>(got[k].kind);
            e.channel = got[k].kind == ivx::OutputEvent::UNDERRUN ? -1 : int(got[k].channel);
            e.value = got[k].value;
            e.index = got[k].index;
        }
        total += n;
        if (n == 0)
            break;
    }
    dev->dev->unlock();
    return static_cast<long>(total);
}

extern "C" long long ivx_output_underruns(ivx_device* dev)
{
    if (!dev)
        return IVX_ERROR_INVALID_PARAM;
    return static_cast<long long>(dev->dev->output_underruns());
}
