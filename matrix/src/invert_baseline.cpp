// The blocked inversion for the baseline instruction set. This file is compiled
// with that set's flags; see matrix/CMakeLists.txt.
#include <cstdint>

#include "invert.hpp"
#include "path_shapes.hpp"
#include "paths.hpp"

namespace matrix::detail::baseline {

inline constexpr path_shape shape = baseline_shape;

#include "kernel.hpp"
// kernel.hpp first: the driver builds on its tile update.
#include "blocked.hpp"

#include "path_entries_impl.hpp"

// The orders below the blocked one, then batches of small matrices, which
// fall back on both schedules.
#include "small/small_schedule.hpp"
// After both schedules:
#include "small/lane_batch.hpp"
// After the lanes' scratch and transposes:
#include "small/fixed_lanes.hpp"
// After the batch:
#include "small/small_entries_impl.hpp"

}  // namespace matrix::detail::baseline
