// One path of the blocked inversion: this source is compiled once per row of
// isa/table.hpp, with that instruction set's flags and MATRIX_PATH naming
// the row (matrix/CMakeLists.txt), into the row's function table.
#include <cstdint>

#include "isa/path_functions.hpp"
#include "kernels/peak_chains.hpp"
#include "kernels/tile_in_cache.hpp"
#include "kernels/vector.hpp"
#include "schedule/blocked.hpp"
#include "schedule/small_batch.hpp"
#include "schedule/small_order.hpp"

namespace matrix::detail::MATRIX_PATH {

extern const path_functions functions = {
    .invert_blocked = invert_blocked_matrix,
    .invert_small = invert_small_matrix,
    .invert_batch = invert_batch_matrices,
    .run_tile_kernel = tile_kernel_in_cache,
    .run_peak_chains = run_peak_chains,
    .peak_pairs_per_round = peak_pairs_per_round,
    .strip_columns = static_cast<std::int32_t>(W * PV),
    .eliminate_block_phase = eliminate_block_phase,
    .eliminate_strips_phase = eliminate_strips_phase,
    .update_rows_by_sweeps = update_rows_by_sweeps,
    .update_rows_phase = update_rows_phase,
    .update_sweep_items = update_sweep_items,
    .update_sweep_item = update_sweep_item,
    .apply_deferred_block_phase = apply_deferred_block_phase,
    .apply_deferred_strips_phase = apply_deferred_strips_phase,
};

}  // namespace matrix::detail::MATRIX_PATH
