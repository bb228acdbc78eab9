#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz target into corpus/.

Each seed follows the byte layout read by invert_fuzz.cpp; the names say what
the seed aims at. Inputs the fuzzer finds are added beside them as they are.
"""
import pathlib
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"

# Codes into the special-value table of invert_fuzz.cpp.
ZERO, ONE, THRESHOLD, NEG_THRESHOLD, BELOW, ABOVE = 0, 2, 11, 12, 13, 15
DENORM, INF, NEG_INF, NAN, SNAN, HUGE = 19, 30, 31, 32, 34, 28
# Codes into the edge-count table.
C0, C1, C2, C3, C7, C16, CM1, CM7, CMIN, C64K, CMAX, C1M = range(12)


def order(n):
    """The order field that selects n (small, medium and large ranges)."""
    if n < 0:
        return (7 << 13) | (1 if n == -1 else 0) | (3 << 3)
    for mode, modulus in ((0, 21), (4, 101), (6, 301)):
        if n < modulus:
            base = mode << 13
            return base + (n - base) % modulus
    raise ValueError(n)


def wide_order(n):
    """An order field that the wide build reads as n (321 to 700); the
    others read it as a large order below 301."""
    base = 6 << 13
    return base + (n - 321 - base) % 380


def shape(extra_rows, extra_cols, permute=False):
    return extra_rows | (extra_cols << 2) | (0x20 if permute else 0)


def u16(v):
    return struct.pack("<H", v)


# The caller's floating-point environment: bits 0-1 the rounding mode, bit 2
# flush-to-zero, bit 3 traps; 0 is the IEEE default.
NEAREST, DOWNWARD, UPWARD, TOWARD_ZERO = range(4)
FLUSH, TRAPS = 4, 8


def inversion(n, extra_rows, extra_cols, base, seed, edits=b"", permute=False, env=NEAREST, field=None):
    return (bytes([env]) + u16(order(n) if field is None else field) + bytes([shape(extra_rows, extra_cols, permute), base])
            + struct.pack("<Q", seed) + edits)


def raw(x):
    """An element given by its bits (codes from 192 on read eight bytes)."""
    return bytes([192]) + struct.pack("<d", x)


def set_element(i, j, code):
    return bytes([0]) + u16(i) + u16(j) + bytes([code])


def stall(step, code):
    return bytes([1]) + u16(step) + bytes([code])


def copy_row(src, dst):
    return bytes([2]) + u16(src) + u16(dst) + bytes([0])


def scale_row(src, dst, shift):
    return bytes([3]) + u16(src) + u16(dst) + bytes([shift & 0xFF])


def fill_column(j, code):
    return bytes([4]) + u16(j) + bytes([code])


def storage(kind, *requests):
    out = bytes([0xC0, kind])
    for r in requests:
        out += bytes([0]) + bytes([r]) if isinstance(r, int) else bytes([1]) + bytes(r)
    return out


DOMINANT, KMS, SPECIAL, INTEGERS, FROM_INPUT, ZEROS = range(6)

SEEDS = {
    "dominant_4": inversion(4, 1, 3, DOMINANT, 1),
    "dominant_300_full_run": inversion(300, 3, 5, DOMINANT, 2),
    "kms_7": inversion(7, 0, 0, KMS, 3),
    "kms_8": inversion(8, 1, 1, KMS, 3),
    "kms_9_permuted": inversion(9, 2, 7, KMS, 3, permute=True),
    "kms_31": inversion(31, 0, 1, KMS, 4),
    "kms_33": inversion(33, 1, 0, KMS, 4),
    "kms_64": inversion(64, 0, 0, KMS, 5),
    "kms_65_permuted": inversion(65, 3, 3, KMS, 5, permute=True),
    "threshold_pivot_stops_step_50": inversion(100, 1, 2, DOMINANT, 6, stall(50, THRESHOLD)),
    "negative_threshold_pivot_stops_step_256": inversion(257, 2, 1, DOMINANT, 7, stall(256, NEG_THRESHOLD)),
    "just_above_threshold_continues_step_37": inversion(80, 0, 3, DOMINANT, 8, stall(37, ABOVE)),
    "just_below_threshold_stops_step_12": inversion(20, 1, 1, DOMINANT, 9, stall(12, BELOW)),
    "zero_pivot_step_5_permuted": inversion(20, 2, 2, DOMINANT, 10, stall(5, ZERO), permute=True),
    "subnormal_pivot_step_17": inversion(33, 0, 5, DOMINANT, 11, stall(17, DENORM)),
    "nan_pivot_and_infinities": inversion(9, 1, 1, DOMINANT, 12,
                                          stall(3, NAN) + set_element(1, 7, INF) + set_element(6, 2, NEG_INF)),
    "infinity_column": inversion(12, 0, 2, DOMINANT, 13, fill_column(10, INF)),
    "huge_values": inversion(16, 1, 0, DOMINANT, 14, set_element(0, 5, HUGE) + set_element(9, 9, HUGE)),
    "special_values_12": inversion(12, 2, 3, SPECIAL, 15),
    "special_values_40": inversion(40, 1, 1, SPECIAL, 16),
    "small_integers_16": inversion(16, 0, 0, INTEGERS, 17),
    "small_integers_repeated_row": inversion(18, 1, 2, INTEGERS, 18, copy_row(3, 11)),
    "dominant_scaled_row": inversion(48, 1, 1, DOMINANT, 19, scale_row(2, 30, 3)),
    "signalling_nan_element": inversion(6, 1, 1, DOMINANT, 20, set_element(4, 1, SNAN)),
    "elements_from_input_5": inversion(5, 1, 1, FROM_INPUT, 21,
                                       bytes([2, 0, 11, 3, 0, 0, 2, 1, 6, 0, 4, 0, 0, 0, 2, 1, 3, 0, 5, 2,
                                              0, 0, 6, 4, 2])),
    "zeros_stop_at_first_pivot": inversion(10, 1, 1, ZEROS, 22),
    # Rounding other than to nearest turns the skip of tiny products into a
    # change of the result in (2, 2), unless the inversion sets its own.
    "tiny_products_3_downward": inversion(3, 0, 0, FROM_INPUT, 27,
                                          bytes([ONE]) + raw(2.0**-1040) + raw(2.0**-1040)
                                          + bytes([ONE]) + raw(1e-16) + bytes([ONE, ONE, ONE, ONE]),
                                          env=DOWNWARD),
    "kms_300_toward_zero_flush": inversion(300, 1, 2, KMS, 28, env=TOWARD_ZERO | FLUSH),
    # Invalid operations (inf - inf) and overflows, which must not trap.
    "infinities_and_huge_70_upward_traps": inversion(70, 0, 1, DOMINANT, 29,
                                                     set_element(5, 9, INF) + set_element(9, 5, INF)
                                                     + set_element(20, 30, HUGE) + set_element(30, 20, HUGE),
                                                     env=UPWARD | TRAPS),
    # Orders that the wide build reaches: its largest, and an unusable
    # pivot within the column sweeps there.
    "dominant_wide_700": inversion(700, 1, 3, DOMINANT, 31, field=wide_order(700)),
    "dominant_wide_640_stops_step_600": inversion(640, 0, 0, DOMINANT, 32, stall(600, ZERO), field=wide_order(640)),
    "kms_65_downward_flush_traps": inversion(65, 0, 0, KMS, 30, env=DOWNWARD | FLUSH | TRAPS),
    "order_zero": inversion(0, 3, 7, DOMINANT, 23),
    "order_one": inversion(1, 1, 1, DOMINANT, 24),
    "order_minus_one": inversion(-1, 0, 0, DOMINANT, 25),
    "order_int_min": inversion(-2**31, 0, 2, DOMINANT, 26),
    "storage_double_edges": storage(0, C0, C1, CM1, CMIN, (C0, C0), (C1, C1), (C64K, CMAX), (CMAX, CMAX)),
    "storage_float_edges": storage(1, C7, (CM1, C3), (C3, CM7), (C3, C0), (C0, CMAX), (C64K, CMAX), CMIN, C16),
    "storage_int32_edges": storage(2, C0, C1M, (CMIN, CMIN), (C0, C3), (C2, C7), (CMAX, C64K), (C64K, CMAX), CM7),
}


def main():
    CORPUS.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (CORPUS / f"seed_{name}").write_bytes(data)


if __name__ == "__main__":
    main()
