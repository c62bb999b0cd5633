// What the sources of the module src.acqlink share: the driver object and
// the steps that the bindings of one file call in another (src/acqlink.cpp
// binds the class: connection and the plain board commands; plan.cpp plans
// the demodulated readouts; readout.cpp runs them; plots.cpp draws results).
#pragma once

#include <tarn/py/py.hpp>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace tarn::acqlink_py {

namespace pb = pybind11;
namespace tpy = tarn::py;

constexpr long long kReadoutChannels = 6;  // channels 0 to 5 are configured

struct AcqLink {
    pb::object host, logger, handle, avg_fig, demo_fig, raw_fig, f, last_iqparams, executor;
    pb::object ans, seat2seat;
    pb::dict seats;  // channel -> seat per window position of the last IQ
};
using Class = pb::class_<AcqLink>;

inline AcqLink& link_of(pb::handle self) { return self.cast<AcqLink&>(); }

// collections.defaultdict(list)
inline pb::object new_defaultdict_list() {
    return tpy::module_attr("collections", "defaultdict")(pb::reinterpret_borrow<pb::object>((PyObject*)&PyList_Type));
}

// ------------------------------------------------------------ plan.cpp

// What one readout sends and how its result is read back.
struct Plan {
    pb::dict mix_table_parameters, dmo_settings, start_delays, seats;
    pb::object ans, seat2seat;
    long long wid_count = 0;
};

// A readout of `shots` triggers: at least one, and no more than the register
// field holds; checked before anything is converted or sent.
void check_shots(AcqLink& l, pb::handle shots);

// Both readouts' planning (`sync`: the demodulation variant). Converts the
// caller's trigger delays in `trigger_delays` in place.
Plan plan_readout(AcqLink& l, pb::dict coefficient, pb::object trigger_delays, long long win_count, bool sync);

// ------------------------------------------------------------ the bindings

void bind_readout(Class& cls);  // readout.cpp: IQ, retry, startcapture, demodulation, ...
void bind_plots(Class& cls);    // plots.cpp: the three plot families

}  // namespace tarn::acqlink_py
