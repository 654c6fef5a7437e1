// The Windows build of kelvo-sim has no FlightGear source: the stand-in there serves its own
// offset space and flight model. Reading FlightGear's property interface is the Linux build's job,
// where the stand-in takes the simulator's place on the same machine as FlightGear. The option is
// refused when the command line is read, so the program says so before it starts anything.
#include "platform/core/SysUtils.h"
#include "tools/kelvo-sim/SimFlightGear.h"

namespace kelvo::sim {

FlightGearOptions ParseFlightGearSource(std::string_view) {
    throw Exception(
        "--source: values from FlightGear are read by the Linux build of kelvo-sim only");
}

int RunFlightGearSource(const SimOptions&, StopSignal&) {
    return 2;  // not reached: the option is refused while the command line is read
}

}  // namespace kelvo::sim
