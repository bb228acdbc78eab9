// The definitions of path_entries.hpp, included by each path's build after
// blocked.hpp, inside its namespace.

std::int32_t invert_blocked(double** m, std::int32_t n) {
  return invert_blocked_matrix(m, n);
}

std::int64_t run_tile_kernel(std::int64_t pivot_steps) {
  return tile_kernel_in_cache(pivot_steps);
}

std::int32_t strip_columns() {
  // The product is a multiple of the path's vector width (2, 4 or 8 doubles), so the unit differs
  // between builds and a caller must ask the path it will run.
  return PV * W;
}

std::int32_t eliminate_block_phase(double** m, std::int32_t n, std::int32_t i0, block_factors* f) {
  // Dereferencing f selects the overload that takes the factors by reference; passing the pointer
  // on would call this same function again without end.
  return eliminate_block_phase(m, n, i0, *f);
}

void eliminate_strips_phase(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t c0,
                            std::int32_t c1, const block_factors* f) {
  eliminate_strips_phase(m, n, i0, hc, c0, c1, *f);
}

bool update_rows_by_sweeps(std::int32_t n, std::int32_t i0, std::int32_t hc) {
  // The start and count become a half-open pivot range: i0 = 64 with hc = 60 gives 64 and 124.
  return rows_by_sweeps(i0, i0 + hc, n);
}

// The bytes are only ever this path's scratch, an aggregate of plain members,
// which such storage provides by itself.
void update_rows_phase(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t pass,
                       std::int32_t first, std::int32_t stride, const block_factors* f, thread_scratch* s) {
  // The cast constructs and clears nothing, so the scratch starts with whatever the bytes already
  // hold.
  update_rows_phase(m, n, i0, hc, pass, first, stride, *f, *reinterpret_cast<scratch*>(s->bytes));  // NOLINT
}

std::int64_t update_sweep_items(std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t first,
                                std::int32_t stride) {
  return sweep_items(i0, i0 + hc, n, first, stride);
}

void update_sweep_item(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t first,
                       std::int32_t stride, std::int64_t item, std::int64_t next, thread_scratch* s) {
  // The bytes are viewed as the same type as in update_rows_phase, so what a thread's pass 0 left
  // in s is still there for its items.
  apply_sweep_item(m, i0, i0 + hc, n, first, stride, item, next, *reinterpret_cast<scratch*>(s->bytes));  // NOLINT
}

void defer_block_phase(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, block_factors* f) {
  // f is not const here, unlike in defer_strips_phase, so this step must not overlap threads that
  // are reading the same factors.
  defer_block_phase(m, n, i0, hc, *f);
}

void defer_strips_phase(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t c0, std::int32_t c1,
                        const block_factors* f) {
  defer_strips_phase(m, n, i0, hc, c0, c1, *f);
}
