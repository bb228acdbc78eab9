// The entries of one path's build, declared inside its namespace by paths.hpp
// and defined by path_entries_impl.hpp in that build.
//
// invert_blocked is the whole inversion on one thread. The phases are its
// steps for the block of pivots from i0 (see blocked.hpp), for a caller that
// shares them among threads: every element gets the same operations in the
// same order whichever range a call covers, so any split gives the same bits.

// Returns the usable pivots processed.
std::int32_t invert_blocked(double** m, std::int32_t n);
// The tile update alone, in cache (see run_tile_kernel in invert.hpp).
std::int64_t run_tile_kernel(std::int64_t pivot_steps);

// The columns of the pivot rows' widest strip on this path: the unit in
// which their phases split best (the rows' unit is the tile's rows, in
// path_shapes.hpp).
std::int32_t strip_columns();
// Steps 1 to 4 of a block: hc is the count of usable pivots that the first
// returns; column ranges [c0, c1) skip the block's own columns by
// themselves. The row step takes the chunks first, first + stride, ... of
// the tile's rows, counting the n - hc rows other than the pivot rows in
// order. It is pass 0 alone, or where update_rows_by_sweeps holds, pass 0,
// then the chunks' sweep items, then pass 2, each chunk's in that
// order; the sweep items of a chunk may go to any thread that has run pass
// 0 of the block itself.
std::int32_t eliminate_block_phase(double** m, std::int32_t n, std::int32_t i0, block_factors* f);
void eliminate_strips_phase(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t c0,
                            std::int32_t c1, const block_factors* f);
bool update_rows_by_sweeps(std::int32_t n, std::int32_t i0, std::int32_t hc);
void update_rows_phase(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t pass,
                       std::int32_t first, std::int32_t stride, const block_factors* f, thread_scratch* s);
// The sweep items of the chunks first, first + stride, ..., and one of them;
// the rows of item `next` (unless negative) are asked for meanwhile.
std::int64_t update_sweep_items(std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t first,
                                std::int32_t stride);
void update_sweep_item(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t first,
                       std::int32_t stride, std::int64_t item, std::int64_t next, thread_scratch* s);
void defer_block_phase(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, block_factors* f);
void defer_strips_phase(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t c0, std::int32_t c1,
                        const block_factors* f);
