"""The Python binding (python/matrix_inversion.py), standard library only;
the numpy cases run where numpy is importable. The library comes from
MATRIX_LIBRARY (CTest points it at a shared install of this build)."""

import math
import os
import subprocess
import sys
import unittest

import matrix_inversion as mi

try:
    import numpy
except ImportError:
    numpy = None


def invert_plainly(a):
    """The elimination written out in Python floats (IEEE doubles, no fused
    operations): the bits every entry of the library must give."""
    m = [list(map(float, row)) for row in a]
    n = len(m)
    for i in range(n):
        p = m[i]
        if not abs(p[i]) > 1e-15:
            return m, i
        r = 1.0 / p[i]
        p[i] = 1.0
        for k in range(n):
            p[k] = r * p[k]
        for j in range(n):
            if j == i:
                continue
            row = m[j]
            f = row[i]
            row[i] = 0.0
            for k in range(n):
                row[k] = row[k] - f * p[k]
    return m, n


def dense(n, stop=None):
    """A dense, diagonally dominant matrix of pseudo-random elements (every
    update changes bits); a NaN pivot at row stop."""
    x = 2463534242
    a = []
    for i in range(n):
        row = []
        for k in range(n):
            x ^= (x << 13) & 0xFFFFFFFF
            x ^= x >> 17
            x ^= (x << 5) & 0xFFFFFFFF
            v = (x % 2001) / 1000.0 - 1.0
            if i == k:
                v = math.nan if i == stop else n + v
            row.append(v)
        a.append(row)
    return a


def bits(rows):
    return [[float.hex(x) for x in row] for row in rows]


class ListTest(unittest.TestCase):
    def test_gives_the_plain_loops_bits(self):
        # Below and above the blocked path's cut-off and the 64-row stack
        # table of the contiguous entry.
        for n in (1, 2, 9, 65, 96):
            with self.subTest(n=n):
                a = dense(n)
                expected, pivots = invert_plainly(a)
                self.assertEqual(pivots, n)
                self.assertEqual(bits(mi.invert(a)), bits(expected))

    def test_threads_give_the_same_bits(self):
        a = dense(300)
        alone = mi.invert(a)
        for threads in (3, 0):
            with self.subTest(threads=threads):
                self.assertEqual(bits(mi.invert(a, threads=threads)), bits(alone))

    def test_stop_raises_with_the_pivots_used_and_leaves_the_argument(self):
        for n, stop, threads in ((6, 0, 1), (80, 41, 1), (300, 177, 4)):
            with self.subTest(n=n, stop=stop, threads=threads):
                a = dense(n, stop)
                before = bits(a)
                with self.assertRaises(mi.PivotError) as caught:
                    mi.invert(a, threads=threads)
                self.assertEqual((caught.exception.pivots, caught.exception.order), (stop, n))
                self.assertIsInstance(caught.exception, ArithmeticError)
                self.assertEqual(bits(a), before)

    def test_shapes(self):
        self.assertEqual(mi.invert([]), [])
        self.assertEqual(mi.invert(((2, 0), (0, 4))), [[0.5, 0.0], [0.0, 0.25]])
        for bad in ([[1.0, 2.0]], [[1.0, 2.0], [3.0]], [[1.0], [2.0]]):
            with self.subTest(matrix=bad):
                with self.assertRaises(ValueError):
                    mi.invert(bad)
        with self.assertRaises(TypeError):
            mi.invert([[None]])
        with self.assertRaises(TypeError):
            mi.invert_in_place([[1.0]])


class LibraryTest(unittest.TestCase):
    def run_python(self, code, **environment):
        env = dict(os.environ, **environment)
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=False)

    def test_a_library_that_does_not_load_is_named(self):
        result = self.run_python(
            "import matrix_inversion as mi; mi.invert([[2.0]])", MATRIX_LIBRARY="/nonexistent/libmatrix.so"
        )
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("LibraryNotFoundError: MATRIX_LIBRARY=/nonexistent/libmatrix.so cannot be loaded", result.stderr)

    def test_the_named_library_is_the_one_used(self):
        result = self.run_python("import matrix_inversion as mi; mi.invert([[2.0]]); print(mi.load_library()._name)")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), os.environ["MATRIX_LIBRARY"])


@unittest.skipUnless(numpy is not None, "numpy is not importable")
class NumpyTest(unittest.TestCase):
    def test_in_place_gives_the_plain_loops_bits(self):
        a = dense(70)
        expected, _ = invert_plainly(a)
        array = numpy.array(a)
        address = array.ctypes.data
        self.assertIsNone(mi.invert_in_place(array))
        self.assertEqual(array.ctypes.data, address)
        self.assertEqual(bits(array.tolist()), bits(expected))

    def test_leading_block_of_a_wider_array(self):
        n = 70
        for threads in (1, 3):
            with self.subTest(threads=threads):
                wide = numpy.full((n + 2, n + 9), -7.25)
                wide[:n, :n] = dense(n)
                view = wide[:n, :n]
                mi.invert_in_place(view, threads=threads)
                self.assertEqual(bits(view.tolist()), bits(mi.invert(dense(n))))
                self.assertTrue((wide[:, n:] == -7.25).all() and (wide[n:, :] == -7.25).all())

    def test_invert_returns_a_new_array(self):
        a = numpy.array(dense(300))
        before = a.copy()
        inverse = mi.invert(a, threads=4)
        self.assertIsInstance(inverse, numpy.ndarray)
        self.assertTrue(numpy.array_equal(a, before))
        self.assertEqual(bits(inverse.tolist()), bits(mi.invert(dense(300))))
        self.assertEqual(mi.invert(numpy.array([[1, 0], [0, 2]], dtype=numpy.int64)).tolist(), [[1.0, 0.0], [0.0, 0.5]])

    def test_stop_in_place_keeps_the_earlier_pivots_work(self):
        a = dense(40, stop=17)
        expected, pivots = invert_plainly(a)
        array = numpy.array(a)
        with self.assertRaises(mi.PivotError) as caught:
            mi.invert_in_place(array)
        self.assertEqual(caught.exception.pivots, pivots)
        self.assertEqual(bits(array.tolist()), bits(expected))

    def test_arrays_it_cannot_invert_in_place(self):
        square = numpy.eye(4)
        cases = {
            "float32": (numpy.eye(4, dtype=numpy.float32), TypeError),
            "byte-swapped": (square.astype(square.dtype.newbyteorder()), TypeError),
            "column-major": (numpy.asfortranarray(dense(4)), ValueError),
            "every other column": (numpy.eye(8)[:4, ::2], ValueError),
            "not square": (numpy.eye(4)[:3], ValueError),
            "read-only": (numpy.frombuffer(numpy.eye(4).tobytes()).reshape(4, 4), ValueError),
        }
        for name, (array, error) in cases.items():
            with self.subTest(name):
                before = array.copy()
                with self.assertRaises(error):
                    mi.invert_in_place(array)
                self.assertTrue(numpy.array_equal(array, before))


if __name__ == "__main__":
    unittest.main()
