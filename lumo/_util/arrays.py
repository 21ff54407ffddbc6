"""Arrays handed to _lumo: float64, C order and writable.

pandas hands out read-only views (copy-on-write); _lumo takes writable
arrays only, so such a view is copied here — never refused, never written.
"""
import numpy as np

from _lumo import adjacency


def as_arg(values) -> np.ndarray:
    a = np.asarray(values, dtype=np.float64, order="C")
    if not a.flags.writeable:
        a = a.copy()
    return a


def connection_pairs(n_codes: int) -> np.ndarray:
    """n_connections × 2 code positions (r, c), r < c, in the connection order."""
    return adjacency.connection_indices(n_codes).T


def directed_pairs(n_codes: int) -> np.ndarray:
    """n_codes² × 2 code positions (r, c) of r → c, in the flat order (row r + c·n)."""
    c, r = np.divmod(np.arange(n_codes * n_codes, dtype=np.int64), n_codes)
    return np.column_stack((r, c))


def python_value(value):
    """A NumPy scalar as the Python scalar it holds (lists and tuples element-wise)."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (list, tuple)):
        return [python_value(v) for v in value]
    return value
