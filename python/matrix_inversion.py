"""Exact in-place Gauss-Jordan inversion from Python, through the matrix
library's C interface (matrix/matrix.h) and ctypes alone.

    >>> import matrix_inversion as mi
    >>> mi.invert([[1.0, 0.5], [0.5, 1.0]])
    [[1.3333333333333333, -0.6666666666666666], [-0.6666666666666666, 1.3333333333333333]]

invert() takes a square list of lists (or any sequence of sequences of
numbers) and returns a new list of lists; given a numpy array it returns a
new float64 array. invert_in_place() inverts a numpy float64 array (or any
object with the array interface) in place, through its own memory: rows must
be contiguous, and may be any distance apart (a[:n, :n] of a wider array).

The result has the bits of the library's C and C++ entries: elimination
without pivoting, step-by-step IEEE double arithmetic. Where it meets a pivot
of magnitude <= 1e-15 (or not a number) the elimination stops, and PivotError
is raised, carrying the number of pivots used; invert() then returns nothing
and leaves its argument alone, invert_in_place() leaves the array in the
state the earlier pivots gave it.

The shared library is looked for, on first use, in this order: the path
given to load_library(), the MATRIX_LIBRARY environment variable (a file),
the build trees of this repository (build/*/matrix/libmatrix.so, made with
-DBUILD_SHARED_LIBS=ON), then the system loader's search (an installed
libmatrix.so.1). An explicit path that does not load is an error, never
passed over.
"""

import ctypes
import ctypes.util
import glob
import os
import sys

__all__ = ["invert", "invert_in_place", "load_library", "PivotError", "LibraryNotFoundError"]

_ELEMENT = ctypes.sizeof(ctypes.c_double)
_INT32_MAX = 2**31 - 1


class LibraryNotFoundError(OSError):
    """The matrix shared library (1.1 or later) could not be found or loaded."""


class PivotError(ArithmeticError):
    """The elimination stopped at an unusable pivot (|pivot| <= 1e-15 or NaN).

    pivots is the number of pivots used (the index of the unusable one),
    order the order of the matrix.
    """

    def __init__(self, pivots, order):
        super().__init__(
            f"pivot {pivots} of a {order} x {order} matrix is not usable (magnitude <= 1e-15 or not a number): "
            f"Gauss-Jordan elimination without pivoting stopped after {pivots} pivots"
        )
        self.pivots = pivots
        self.order = order


_library = None


def _bind(library):
    double_p = ctypes.POINTER(ctypes.c_double)
    table_p = ctypes.POINTER(double_p)
    library.matrix_invert_contiguous.argtypes = [double_p, ctypes.c_int32, ctypes.c_int32]
    library.matrix_invert_contiguous.restype = ctypes.c_int32
    library.matrix_invert_parallel.argtypes = [table_p, ctypes.c_int32, ctypes.c_int32]
    library.matrix_invert_parallel.restype = ctypes.c_int32
    return library


def _open(path):
    library = ctypes.CDLL(path)
    if not hasattr(library, "matrix_invert_contiguous"):
        raise LibraryNotFoundError(f"{path} has no C interface (matrix_invert_contiguous): a library before 1.1?")
    return _bind(library)


def _build_tree_candidates():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = glob.glob(os.path.join(root, "build", "*", "matrix", "libmatrix.so"))
    # The most recently built first.
    return sorted(found, key=os.path.getmtime, reverse=True)


def load_library(path=None):
    """Loads the shared library (once per process) and returns it.

    path, if given, is used alone; otherwise the search described in the
    module's documentation. Raises LibraryNotFoundError, saying where it
    looked, when nothing loads.
    """
    global _library
    if path is not None:
        try:
            _library = _open(path)
        except OSError as error:
            raise LibraryNotFoundError(f"cannot load the matrix library from {path}: {error}") from error
        return _library
    if _library is not None:
        return _library

    explicit = os.environ.get("MATRIX_LIBRARY")
    if explicit:
        try:
            _library = _open(explicit)
        except OSError as error:
            raise LibraryNotFoundError(f"MATRIX_LIBRARY={explicit} cannot be loaded: {error}") from error
        return _library

    tried = []
    system = ctypes.util.find_library("matrix")
    for candidate in _build_tree_candidates() + ([system] if system else []) + ["libmatrix.so.1"]:
        try:
            _library = _open(candidate)
            return _library
        except OSError as error:
            tried.append(f"  {candidate}: {error}")
    raise LibraryNotFoundError(
        "the matrix shared library was not found. Set MATRIX_LIBRARY to the path of libmatrix.so, build this "
        "repository with -DBUILD_SHARED_LIBS=ON, or install the library where the loader looks. Tried:\n"
        + "\n".join(tried)
    )


def _check_pivots(pivots, n):
    if pivots == -1:
        raise MemoryError("the matrix library could not allocate its row table")
    if pivots != n:
        raise PivotError(pivots, n)


def _row_table(address, n, row_bytes):
    double_p = ctypes.POINTER(ctypes.c_double)
    table = (double_p * n)()
    for i in range(n):
        table[i] = ctypes.cast(address + i * row_bytes, double_p)
    return table


def _invert_block(address, n, lda, threads):
    """Inverts the n x n block at address, rows lda elements apart."""
    library = load_library()
    if threads == 1:
        pivots = library.matrix_invert_contiguous(ctypes.cast(address, ctypes.POINTER(ctypes.c_double)), n, lda)
    else:
        pivots = library.matrix_invert_parallel(_row_table(address, n, lda * _ELEMENT), n, threads)
    _check_pivots(pivots, n)


def _array_block(array):
    """(address, n, lda) of a square float64 array in native byte order whose
    rows are contiguous, from its array interface."""
    interface = array.__array_interface__
    shape = tuple(interface["shape"])
    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError(f"a square two-dimensional array is needed, not one of shape {shape}")
    native = "<" if sys.byteorder == "little" else ">"
    if interface["typestr"] not in (native + "f8", "=f8"):
        raise TypeError(
            f"float64 elements in native byte order are needed, not {interface['typestr']}: "
            "numpy.ascontiguousarray(a, dtype=numpy.float64) gives a copy that has them"
        )
    address, read_only = interface["data"]
    if read_only:
        raise ValueError("the array is read-only")
    n = shape[0]
    strides = interface.get("strides")
    row_bytes, column_bytes = (n * _ELEMENT, _ELEMENT) if strides is None else strides
    if n > 1 and (column_bytes != _ELEMENT or row_bytes < n * _ELEMENT or row_bytes % _ELEMENT):
        raise ValueError(
            f"each row's elements must be adjacent and rows at least n elements apart (strides {strides}); "
            "numpy.ascontiguousarray(a) gives a copy that has them"
        )
    if n > _INT32_MAX or (n > 0 and row_bytes // _ELEMENT > _INT32_MAX):
        raise ValueError("the order and the row distance must fit a 32-bit integer")
    if address % ctypes.alignment(ctypes.c_double):
        raise ValueError("the array's elements are not aligned for double")
    return address, n, max(row_bytes // _ELEMENT, 1)


def invert_in_place(array, threads=1):
    """Replaces a square numpy float64 array (C order, or a view whose rows
    are contiguous and any distance apart) by its inverse.

    threads == 1 runs on the calling thread; threads > 1 shares the work
    among that many threads (the same bits); threads <= 0 uses every
    hardware thread the process may run on. Raises PivotError on a stop,
    with the array in the state the earlier pivots left.
    """
    if not hasattr(array, "__array_interface__"):
        raise TypeError("invert_in_place needs a numpy array (or an object with the array interface); use invert()")
    address, n, lda = _array_block(array)
    if n > 0:
        _invert_block(address, n, lda, threads)


def invert(matrix, threads=1):
    """Returns the inverse of a square matrix, leaving the argument alone.

    matrix: a sequence of n sequences of n numbers (returns a list of lists
    of floats), or a numpy array (returns a new float64 array). threads as
    for invert_in_place. Raises PivotError when the elimination stops at an
    unusable pivot, ValueError when the matrix is not square.
    """
    if hasattr(matrix, "__array_interface__"):
        import numpy  # the copy is numpy's, which reads any array interface

        result = numpy.array(matrix, dtype=numpy.float64, order="C", copy=True)
        invert_in_place(result, threads)
        return result

    rows = [list(row) for row in matrix]
    n = len(rows)
    for i, row in enumerate(rows):
        if len(row) != n:
            raise ValueError(f"a square matrix is needed: row {i} has {len(row)} elements, there are {n} rows")
    if n == 0:
        return []
    if n > _INT32_MAX:
        raise ValueError("the order must fit a 32-bit integer")
    block = (ctypes.c_double * (n * n))(*(float(x) for row in rows for x in row))
    _invert_block(ctypes.addressof(block), n, n, threads)
    return [block[i * n : (i + 1) * n] for i in range(n)]
