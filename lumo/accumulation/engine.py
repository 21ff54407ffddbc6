"""The accumulation engine: coded lines of whole conversations → one network per unit.

Both front ends run it: :func:`lumo.accumulate` on a whole in-memory table,
and the Dask path on each partition after its shuffle has brought every
conversation whole into one partition. What varies by accumulation model is
one :class:`AccumulationModel` entry of :data:`MODELS`: the code matrix it
reads, its kernel, what each line adds (the excerpts and their weights, the
window a line looks back over), whether its weights count lines, its
directed form, its pooling, the sentences a report prints about it, and
whether sums over partitions give exactly the in-memory numbers. Nothing
else tests a model's name: a new model is a new entry.

Three models of how a line connects to the talk around it:

``"window"`` (default)
    A line's window is the line itself and the ``window − 1`` lines before it
    in its conversation (``window=None``: every earlier line of the
    conversation). The line adds 1 to connection (r, c) when one of the two
    codes is present on the line and the other on the line or anywhere in its
    window — each connection at most once per line. A unit's network is the
    sum over its lines. Computed by the native kernel ``lumo._native``.
``"pooled"``
    Per-line co-occurrences (the products of code values, as
    ``_lumo.adjacency.code_connections`` forms them) pooled with
    ``_lumo.door.lookback_block`` within conversations, summed per unit —
    computed in one native pass per block (``lumo._native.pooled_networks``,
    the same operations in the same order, no lines × connections array).
``"ema"``
    As ``"pooled"`` with ``_lumo.door.ema_block``.
``"directed"`` (``accumulate(…, directed=True)``)
    The window model with a direction: the codes on a line are its
    responses, the codes on the line or anywhere in its window its ground,
    and the line adds 1 to r → c for every ground code r and response code c
    (each pair at most once per line; r → r counts the lines that carry r,
    and two codes on one line connect both ways). All n × n ordered pairs
    are columns, named ``"r → c"``, in the flat order of
    ``_lumo.adjacency.network_to_vector(x, full=True)`` (column r + c·n is
    r → c). A unit's network takes n² floats: 200 codes make 40,000 columns,
    320 kB per unit. Computed by the native kernel in one pass, like the
    undirected one. The pooled and EMA models have no directed form (their
    per-line products are symmetric): ``directed=True`` with them is refused.
"""
from __future__ import annotations

import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, ClassVar, Optional

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

from _lumo import adjacency, door

from .. import _native
from ..data import read as _data
from . import excerpts as _excerpts
from .._util.arrays import as_arg, connection_pairs, directed_pairs
from .._util.progress import progress
from .._util.notebook import listing, summary_html
from .._util.validation import ArgumentError, ArgumentTypeError, INT32_MAX, flag, fraction
from ..warnings import PooledUnitsWarning

__all__ = ["Accumulation", "AccumulationModel", "WindowModel", "PooledModel", "EMAModel",
           "MODELS", "DEFAULT_MODEL", "model_entry", "check_parameters",
           "accumulate_frame", "accumulate_frame_by_step", "step_networks", "StepNetworks",
           "connection_labels", "pooled_units", "PooledUnitsWarning", "NO_LINES", "ARROW"]

# The message for a table without lines, on every path.
NO_LINES = "data: there are no lines to accumulate"

# Joins the ground and the response code in a directed connection's name.
ARROW = " \u2192 "


@dataclass(eq=False)
class Accumulation:
    """Unit networks accumulated from coded lines.

    Attributes
    ----------
    networks : pandas.DataFrame
        One row per unit (index: the unit columns, a MultiIndex when there are
        several), one column per connection in the connection order, named
        ``"A & B"`` by ``_lumo.adjacency.connection_names``; for a directed
        accumulation one column per ordered pair, ``"A → B"``, in the flat
        order (column r + c·n is r → c). Raw accumulated weights (the model
        normalizes them).
    units : pandas.DataFrame
        One row per unit, in the order of :attr:`networks` (a plain 0 … n−1
        index, so the unit columns are ordinary columns): the unit columns,
        then every other column that is constant within every unit (a
        unit's group, say), so later steps can say ``by="group"``.
    codes : list of str
        The code columns, in order.
    params : dict
        ``units``, ``conversation``, ``codes``, ``window``, ``model``,
        ``alpha``, ``weighted``, ``directed``.
    line_counts : pandas.Series
        Number of coded lines of each unit.
    data : pandas.DataFrame or None
        The table the networks came from (a reference, never modified); used
        to accumulate again per time step for trajectories.
    empty_units : pandas.DataFrame
        The rows of :attr:`units` of the units with no connection at all (an
        all-zero network), whether or not their rows are still in
        :attr:`networks`: a model leaves them out by default, and the
        accumulation it keeps lists them here. Found from :attr:`networks`
        when not given.

    Two accumulations compare by identity (``==`` is ``is``).
    """
    networks: pd.DataFrame
    units: pd.DataFrame
    codes: list
    params: dict
    line_counts: pd.Series
    data: Optional[Any] = field(default=None, repr=False)
    empty_units: pd.DataFrame = field(default=None, repr=False)  # type: ignore[assignment]

    def __post_init__(self):
        if self.empty_units is None:
            self.empty_units = self.units[~self.networks.to_numpy().any(axis=1)]

    @property
    def connections(self) -> list:
        """Connection names, in the column order of :attr:`networks`."""
        return list(self.networks.columns)

    @property
    def n_lines(self) -> int:
        return int(self.line_counts.sum())

    @property
    def directed(self) -> bool:
        """True for directed networks (columns ``"r → c"``)."""
        return bool(self.params.get("directed", False))

    def fold(self, diagonal: bool = False) -> pd.DataFrame:
        """The undirected networks of a directed accumulation: r & c = r → c + c → r.

        Each unit's network is folded by ``_lumo.adjacency.fold_directed_network``.
        A line adds 1 to r → c + c → r for each of r, c that is a response
        with the other in its ground, so the fold equals the undirected
        window network plus, per pair, the lines that carry both codes (the
        window-1 network): a line whose two codes lie on it counts twice.

        Parameters
        ----------
        diagonal : bool, default False
            Keep each self-connection r → r once, as ``"r & r"`` (the lines
            that carry r); the columns are then in the connection order with
            the diagonal.

        Returns
        -------
        pandas.DataFrame
            Units × connections, named ``"A & B"``, index as :attr:`networks`.

        Raises
        ------
        ValueError
            The accumulation is not directed.
        """
        diagonal = flag(diagonal, "diagonal")
        if not self.directed:
            raise ValueError("fold: the networks are undirected already; accumulate with "
                             "directed=True to fold directed networks")
        nets = self.networks.to_numpy(dtype=np.float64)
        folded = [adjacency.fold_directed_network(as_arg(row), diagonal=diagonal)
                  for row in nets]
        names = adjacency.connection_names([str(c) for c in self.codes], diagonal=diagonal)
        values = np.vstack(folded) if folded else np.zeros((0, len(names)))
        return pd.DataFrame(values, index=self.networks.index,
                            columns=pd.Index(names, name="connection"))

    def excerpts(self, unit=None, connection=None, *, by=None,
                 limit: Optional[int] = None) -> pd.DataFrame:
        """The lines behind a connection: each line of the unit that added to it.

        Parameters
        ----------
        unit : value or tuple, optional
            A unit: its value of the unit column, or a tuple of its values of
            the unit columns (a row label of :attr:`networks`).
        connection : str or pair of str
            A connection name (``"Claim & Evidence"``) or its two codes, in
            either order.
        by : (column, value), optional
            Instead of ``unit``: every unit of a group (a column of
            :attr:`units` and one of its values).
        limit : int, optional
            At most this many lines, spread evenly over all of them (every
            k-th, in line order).

        Returns
        -------
        pandas.DataFrame
            One row per line that added to the connection, in line order,
            indexed by the line's row label in :attr:`data` (on a Dask frame:
            its place in the whole table, from 0): the line's columns, then
            ``window_lines`` (the row labels of the lines it shows of its window,
            by the rule of :mod:`lumo.accumulation.excerpts`, oldest first, ending with the
            line itself) and ``weight`` (what the line
            added to the unit's network). The window model adds 1 per line,
            so a unit has as many rows as its network weight for the
            connection; the pooled and EMA models add the line's pooled value
            (see :mod:`lumo.accumulation.excerpts`), and the weights sum to the network
            weight. No such line: an empty frame with the same columns.

        Raises
        ------
        ValueError
            An unknown unit, group or connection (the message lists the ones
            there are), or both or neither of ``unit`` and ``by``.

        Examples
        --------
        >>> acc.excerpts(("Class A", "A06"), "Data & Evidence")          # doctest: +SKIP
        >>> acc.excerpts(connection=("Claim", "Evidence"), by=("class", "Class B"),
        ...              limit=20)                                       # doctest: +SKIP
        """
        return _excerpts.excerpts(self, unit, connection, by=by, limit=limit,
                                  model=MODELS[self.params["model"]])

    def _repr_html_(self) -> str:
        p = self.params
        return summary_html("Accumulation", [
            ("units", f"{len(self.networks):,} ({', '.join(map(str, p['units']))})"),
            ("lines", f"{self.n_lines:,}"),
            ("codes", f"{len(self.codes)}: {listing(self.codes)}"),
            ("connections", f"{self.networks.shape[1]:,}"),
            ("model", MODELS[p["model"]].describe(p)),
            ("empty networks", f"{len(self.empty_units):,}")])

    def __repr__(self) -> str:
        p = self.params
        window = "all" if p["window"] is None else p["window"]
        return (f"<Accumulation {len(self.networks)} units × {self.networks.shape[1]} connections "
                f"from {self.n_lines} lines; model={p['model']!r}, window={window}>")


# ---------------------------------------------------------------- the models
def window_phrase(window: Optional[int]) -> str:
    return ("the whole conversation so far" if window is None
            else f"{window} lines (the line and the {window - 1} before it)")


def _window_kernel(values, conv, unit, n_units, params, carry):
    window = params["window"]
    return _native.window_networks(values, conv, unit, n_units, 0 if window is None else window)


def _directed_kernel(values, conv, unit, n_units, params, carry):
    window = params["window"]
    return _native.directed_window_networks(values, conv, unit, n_units,
                                            0 if window is None else window)


def _pooled_kernel(values, conv, unit, n_units, params, carry):
    return pool_networks(values, conv, unit, n_units, params, carry)


# Set in the parameters a kernel is given when the code values' products were
# found safe for every block at once (CodeValues.products_fit): the pooled
# kernels then skip the check of each block.
PRODUCTS_CHECKED = "_products_checked"


def pool_networks(values: np.ndarray, conv: np.ndarray, unit: np.ndarray, n_units: int,
                  params: dict, carry: Optional["Carry"] = None) -> np.ndarray:
    """Unit networks of one block under a :class:`PooledModel`, in one native pass.

    The numbers of :func:`pool_block` summed per unit in the block's line
    order, bit for bit (the model's :meth:`PooledModel.one_pass` performs the
    same floating-point operations in the same order), without forming the
    lines × connections products; the carry is updated as :func:`pool_block`
    does, by the model's :meth:`PooledModel.lead_lines`.
    """
    entry = MODELS[params["model"]]
    pairs = connection_pairs(values.shape[1])
    if not params.get(PRODUCTS_CHECKED):
        check_products(values, None, pairs, params["codes"])
    lead = carry.lead if carry is not None and carry.continues else None
    if lead is None:
        lead = np.empty((0, len(pairs)))
    nets, last, tail = entry.one_pass(
        np.ascontiguousarray(values, dtype=np.float64), conv.astype(np.int64, copy=False),
        unit.astype(np.int64, copy=False), n_units, np.ascontiguousarray(lead, dtype=np.float64),
        params)
    if carry is not None and len(values):
        carry.lead = (last[None, :] if entry.lead_lines(params) is None
                      else (tail if len(tail) else None))
    return nets


@dataclass(frozen=True)
class AccumulationModel:
    """One accumulation model: everything that varies by model, for the front ends, the
    excerpts, the CLI and the report. Nothing outside the entry names a model.

    ``code_matrix(frame, codes)`` reads the lines × codes matrix the kernel
    takes (or a :class:`CodeValues` that gives it block by block);
    ``kernel(values, conv, unit, n_units, params, carry)`` turns the lines of
    a block (sorted by conversation, dense conversation and unit ids) into
    unit networks; ``chunk_lines`` bounds the lines per kernel
    call; ``line_bytes(n_codes)``, when given, is the size of one line of
    the kernel's largest array, and :data:`BLOCK_BYTES` bounds a block by it
    too; ``splits(params)``: the kernel may take a conversation longer than a
    block in pieces; ``describe(params)`` is the report's sentence;
    ``exact_sums(params, whole_values)``: whether the networks of a Dask
    frame, sums of per-line weights bit for bit the in-memory ones but added
    partition by partition, in another order, equal the in-memory networks
    bit for bit — when every weight is a whole number, as sums of whole
    numbers below 2⁵³ are exact in any order (``whole_values``: every code
    value is one); otherwise they agree to rounding, a relative difference of
    at most 2·n·2⁻⁵³ for a unit of n lines (the weights are ≥ 0); ``directed``:
    the columns are the n × n ordered pairs (see :func:`connection_labels`);
    ``whole_counts``: every weight counts lines, so the networks of a unit's
    parts (its lines of each time step) add up to its network exactly, in
    any order (whole numbers below 2⁵³ sum exactly in float64);
    ``directed_form``: the name of the entry ``directed=True`` selects (the
    entry's own for a directed model; None: there is none, and
    ``directed=True`` is refused).

    What a line adds to a connection — which lines are behind it and with
    what weight, the excerpts — is the model's :meth:`reach` (how far back a
    line's window goes) and :meth:`contributions`; :meth:`shown_rule` says
    what an excerpt shows. The kernel and the contributions agree: a unit's
    network weight is the sum of what its lines add. Two families implement
    them: :class:`WindowModel` (a line adds 1 or 0, from the codes of its
    window) and :class:`PooledModel` (a line adds its pooled per-line
    co-occurrences; :class:`EMAModel` pools them by an EMA).

    A kernel that can take a conversation in pieces (``carry`` is then a
    :class:`Carry`; None for the window model) pools a piece that continues
    the conversation of the previous block from the state it left.
    """
    name: str
    code_matrix: Callable
    kernel: Callable
    chunk_lines: int
    describe: Callable[[dict], str]
    exact_sums: Callable[[dict, bool], bool]
    line_bytes: Optional[Callable[[int], int]] = None
    splits: Callable[[dict], bool] = lambda params: False
    directed: bool = False
    whole_counts: bool = False
    directed_form: Optional[str] = None

    # What an excerpt's context is called in the report's rule, and which of its lines
    # carry the connection (see lumo.accumulation.excerpts).
    excerpt_window: ClassVar[str] = "its window"
    carriers: ClassVar[str] = "one of the connection's two codes"
    # Why the model has no directed form, in the refusal of directed=True ("": not said).
    undirected_because: ClassVar[str] = ""

    def reach(self, params: dict) -> Optional[int]:
        """How many lines before a line its window reaches, within its conversation
        (None: every earlier line of it)."""
        window = params["window"]
        return None if window is None else window - 1

    def contributions(self, lines: "_excerpts.ConversationLines", frame: pd.DataFrame,
                      params: dict, codes: list, pairs: np.ndarray,
                      pieces: bool = False) -> "_excerpts.Contributions":
        """What every line of ``frame`` adds to the connections ``pairs`` (code positions
        (r, c) into ``codes``), as :class:`lumo.accumulation.excerpts.Contributions`.

        ``lines``: the frame's lines in conversation order, their windows cut
        to :meth:`reach`; ``pieces``: a conversation longer than a block may be
        pooled in pieces (a pass over every line); without, it is pooled whole.
        """
        raise NotImplementedError(f"the {self.name!r} model does not say what its lines add")

    def shown_rule(self, params: dict) -> str:
        """What an excerpt shows, in one sentence for the reader of a report."""
        return _excerpts.shown_rule(self.excerpt_window, self.carriers)


@dataclass(frozen=True)
class WindowModel(AccumulationModel):
    """A line adds 1 to connection (r, c) when one of the two codes is on the line and the
    other on the line or anywhere in its window, each connection at most once a line;
    directed, it adds 1 to r → c when the response c is on the line and the ground r on
    it or in its window. The excerpts of a connection are as many lines as its weight."""

    def contributions(self, lines, frame, params, codes, pairs, pieces=False):
        return _excerpts.Contributions(lines.order, lines.back, pairs, self.directed,
                                       lines.present,
                                       seen=_excerpts.seen_bits(lines.present, lines.back))


@dataclass(frozen=True)
class PooledModel(AccumulationModel):
    """A line adds its pooled value of each connection: the products of the two codes'
    values on the lines of its window (``window=None``: every earlier line of its
    conversation) summed, weighted linearly with ``weighted=True`` (door's
    ``lookback_block``). Its excerpts are the lines whose value is not 0, weighing it.

    :meth:`pool` pools a block's per-line products as door's kernel does,
    :meth:`one_pass` forms the block's unit networks natively with the same
    floating-point operations, and :meth:`lead_lines` says what a block
    leaves to the next one that continues its last conversation.
    """
    carriers: ClassVar[str] = ("both of the connection's codes (a co-occurrence that enters "
                               "the line's value)")
    undirected_because: ClassVar[str] = "its per-line products are symmetric"

    def pool(self, per_line: np.ndarray, segments: list, params: dict) -> np.ndarray:
        """The pooled rows of the per-line products ``per_line`` (lines in conversation
        order; ``segments``: each line's conversation)."""
        window = params["window"]
        size = window if window is not None else longest_run(np.asarray(segments))
        return door.lookback_block(per_line, lookback_size=size,
                                   weighting_linear=params["weighted"], segment_ids=segments)

    def one_pass(self, values: np.ndarray, conv: np.ndarray, unit: np.ndarray, n_units: int,
                 lead: np.ndarray, params: dict) -> tuple:
        """``(networks, last, tail)`` of ``lumo._native.pooled_networks`` for one block."""
        window = params["window"]
        return _native.pooled_networks(values, conv, unit, n_units, lead, ema=False, alpha=1.0,
                                       window=0 if window is None else window,
                                       linear=bool(params["weighted"]))

    def lead_lines(self, params: dict) -> Optional[int]:
        """How many per-line rows before a block a conversation it continues needs (its
        window's, less the line); None: the last pooled row alone (a running sum)."""
        return self.reach(params)

    def contributions(self, lines, frame, params, codes, pairs, pieces=False):
        columns = [_data.code_column(frame, code) for code in codes]
        carry = Carry if pieces and self.splits(params) else None
        return _excerpts.Contributions(
            lines.order, lines.back, pairs, False, lines.present,
            pooling=_excerpts.Pooling(columns, list(codes), params, pool_block, carry,
                                      lines.starts()))


@dataclass(frozen=True)
class EMAModel(PooledModel):
    """As :class:`PooledModel`, the per-line products smoothed down the conversation by
    door's ``ema_block``: the first line's as it is, each later one ``alpha`` times its
    product plus ``1 − alpha`` times the value before. With ``alpha < 1`` every earlier
    product keeps a weight, so a line's window is the conversation up to it; with
    ``alpha = 1`` the line alone."""
    excerpt_window: ClassVar[str] = "the conversation up to the line"

    def reach(self, params: dict) -> Optional[int]:
        return None if float(params["alpha"]) < 1 else 0

    def pool(self, per_line, segments, params):
        return door.ema_block(per_line, alpha=float(params["alpha"]), segment_ids=segments)

    def one_pass(self, values, conv, unit, n_units, lead, params):
        return _native.pooled_networks(values, conv, unit, n_units, lead, ema=True,
                                       alpha=float(params["alpha"]), window=0, linear=False)

    def lead_lines(self, params):
        # The recurrence needs only the value before.
        return None


class CodeValues:
    """The checked code columns of a table, read as float64 one block of lines at a time.

    The pooled models take code values, not presence. A lines × codes
    float64 copy of them (8 bytes a line and code, 960 MB for ten million
    lines of 12 codes) is never formed: each block gathers its lines from
    the columns as the table holds them, and converts them as
    :func:`lumo.data.code_matrix` does (the same float64 values).
    """

    def __init__(self, frame: pd.DataFrame, codes: list):
        # Contiguous (the table's own memory as a rule), so that blocks gather
        # from the columns in place.
        self.columns = [np.ascontiguousarray(_data.code_column(frame, col)) for col in codes]
        self.shape = (len(frame), len(codes))
        # One buffer for the blocks, which are used one at a time.
        self._block: Optional[np.ndarray] = None

    def __len__(self) -> int:
        return self.shape[0]

    def rows(self, lines: Optional[np.ndarray] = None) -> np.ndarray:
        """The values of ``lines`` (None: every line), lines × codes float64, C order.

        The block of ``lines`` is written into a buffer the next block of lines
        reuses: it is valid until the next call.
        """
        if lines is not None:
            # One native pass a column, straight into the block: NumPy's gather
            # makes a column of the block and then copies it in.
            if lines.dtype not in (np.int32, np.int64):
                lines = lines.astype(np.int64)
            if self._block is None or len(self._block) < len(lines):
                self._block = np.empty((len(lines), self.shape[1]))
            block = self._block[:len(lines)]
            _native.gather_rows(self.columns, lines, block)
            return block
        out = np.empty(self.shape)
        for j, column in enumerate(self.columns):
            out[:, j] = column
        return out

    def products_fit(self, pairs: np.ndarray) -> bool:
        """Whether no lines of the codes of any pair (rows of ``pairs``) can hold two
        positive values whose product falls below the smallest normal number: the
        check of :func:`check_products` would pass on every block. Whole-number and
        bool codes pass as they are (their positive values are at least 1); a float
        code's smallest positive value is looked up once."""
        low = np.array([1.0 if column.dtype.kind in "biu"
                        else float(np.min(column, where=column > 0, initial=np.inf))
                        for column in self.columns])
        with np.errstate(under="ignore", over="ignore"):
            return bool((low[pairs[:, 0]] * low[pairs[:, 1]] >= np.finfo(np.float64).tiny).all())

    def largest(self, positions) -> float:
        """The largest value of the codes at ``positions``."""
        return max(float(np.max(self.columns[i], initial=0)) for i in positions)


def block_values(values, lines: Optional[np.ndarray] = None) -> np.ndarray:
    """The lines × codes array of ``lines`` (None: all) of a code matrix or :class:`CodeValues`."""
    if isinstance(values, CodeValues):
        return values.rows(lines)
    return values if lines is None else values[lines]


def _connection_bytes(n_codes: int) -> int:
    return 8 * max(1, adjacency.n_connections(n_codes))


# The largest array a pooled block forms (lines × connections of float64) is
# at most this many bytes, whatever the number of codes; a block forms about
# three of them at once.
BLOCK_BYTES = 64 * 2 ** 20

# The model lumo.accumulate and the command line use unless told otherwise.
DEFAULT_MODEL = "window"

MODELS: dict = {m.name: m for m in (
    # The window kernel keeps one last position per conversation and code, so
    # it takes any number of lines in file order at once; it is cut into
    # chunks (about ten million lines a second) only where a progress bar is
    # worth the sort.
    WindowModel(
        "window", _data.code_presence, _window_kernel, 4_194_304,
        lambda p: f"moving window of {window_phrase(p['window'])}",
        exact_sums=lambda p, whole_values: True, whole_counts=True, directed_form="directed"),
    # The pooled models form a lines × connections block per call: the chunk
    # and the byte bound keep it small. Their weights are products of code
    # values, pooled with whole-number weights (pooled) or with alpha (EMA):
    # whole numbers when the code values are, and for the EMA only at alpha = 1,
    # where a line's value is its own products.
    PooledModel(
        "pooled", CodeValues, _pooled_kernel, 131_072,
        lambda p: (f"per-line co-occurrences pooled over {window_phrase(p['window'])}"
                   + (", weighted linearly" if p["weighted"] else "")),
        exact_sums=lambda p, whole_values: whole_values, line_bytes=_connection_bytes,
        splits=lambda p: p["window"] is not None or not p["weighted"]),
    EMAModel(
        "ema", CodeValues, _pooled_kernel, 131_072,
        lambda p: f"per-line co-occurrences smoothed by an EMA with alpha = {p['alpha']}",
        exact_sums=lambda p, whole_values: whole_values and p["alpha"] == 1.0,
        line_bytes=_connection_bytes, splits=lambda p: True),
    # One pass in file order like the window kernel.
    WindowModel(
        "directed", _data.code_presence, _directed_kernel, 4_194_304,
        lambda p: (f"directed moving window of {window_phrase(p['window'])}: each line's "
                   "codes respond to the codes of its window"),
        exact_sums=lambda p, whole_values: True, directed=True, whole_counts=True,
        directed_form="directed"),
)}


def model_entry(name) -> AccumulationModel:
    """The registry entry of a model name; a clear error for an unknown one."""
    if not isinstance(name, str):
        raise ArgumentTypeError("model", f"expected one of {', '.join(map(repr, MODELS))}, "
                                         f"got {name!r}")
    if name not in MODELS:
        raise ArgumentError("model", f"expected one of {', '.join(map(repr, MODELS))}, "
                                     f"got {name!r}")
    return MODELS[name]


def check_parameters(layout, window, model: str, alpha, weighted, directed=False) -> dict:
    """Check the model parameters once, for both front ends; return ``params``.

    ``directed=True`` selects the model's directed form (its entry's
    ``directed_form``), and is refused for a model without one.
    """
    directed = flag(directed, "directed")
    entry = model_entry(model)
    if directed:
        if entry.directed_form is None:
            raise ArgumentError("directed", _no_directed_form(model, entry))
        model = entry.directed_form
        entry = model_entry(model)
    directed = entry.directed
    if window is not None:
        if isinstance(window, str) and window.strip().lower() == "all":
            window = None
        elif isinstance(window, (bool, np.bool_)) or not isinstance(window, (int, np.integer)):
            raise ArgumentTypeError("window", f"expected a whole number ≥ 1 or None, "
                                              f"got {window!r}")
        elif window < 1:
            raise ArgumentError("window", f"expected a whole number ≥ 1 or None, got {window}")
        elif window > INT32_MAX:
            raise ArgumentError("window", f"{window} is too large (at most {INT32_MAX}); "
                                          "use None for the whole conversation")
        else:
            window = int(window)
    alpha = fraction(alpha, "alpha")
    weighted = flag(weighted, "weighted")
    check_connection_names(layout, directed)
    return dict(units=list(layout.units), conversation=list(layout.conversation),
                codes=list(layout.codes), window=window, model=model,
                alpha=alpha, weighted=weighted, directed=directed)


def _no_directed_form(model: str, entry: AccumulationModel) -> str:
    """The refusal of ``directed=True`` for a model without a directed form: why, when its
    entry says, and the models that have one."""
    why = f" ({entry.undirected_because})" if entry.undirected_because else ""
    others = [f"the {name} model (model={name!r})" for name, other in MODELS.items()
              if other.directed_form not in (None, name)]
    return (f"the {model!r} model has no directed form{why}; use {' or '.join(others)} for "
            "directed networks")


def connection_labels(codes: list, directed: bool = False) -> tuple:
    """Column names and code positions (r, c) of the connections of ``codes``.

    Undirected: ``"r & c"``, r < c, in the connection order; directed:
    ``"r → c"`` for every ordered pair in the flat order (r + c·n).
    """
    codes = [str(c) for c in codes]
    if not directed:
        return adjacency.connection_names(codes), connection_pairs(len(codes))
    pairs = directed_pairs(len(codes))
    return [f"{codes[r]}{ARROW}{codes[c]}" for r, c in pairs.tolist()], pairs


def check_connection_names(layout, directed: bool = False) -> None:
    """Every connection name must be new: no other connection, code or unit column has it.

    A connection of codes ``a`` and ``b`` is named ``"a & b"`` (``"a → b"``
    when directed), so codes whose names hold the joiner can give two
    connections one name, or a connection the name of a code (``c0``,
    ``c2``, ``c0 & c2``).
    """
    codes = [str(c) for c in layout.codes]
    owner = {str(c): f"the unit column {c!r}" for c in layout.units}
    owner.update((c, f"the code {c!r}") for c in codes)
    names, pairs = connection_labels(codes, directed)
    joiner = ARROW.strip() if directed else "&"
    for name, (r, c) in zip(names, pairs.tolist()):
        if name in owner:
            raise ArgumentError(
                "codes", f"the connection of {codes[r]!r} and {codes[c]!r} is named {name!r}, "
                         f"like {owner[name]}; rename a code (' {joiner} ' joins the codes of a "
                         "connection's name)")
        owner[name] = f"the connection of {codes[r]!r} and {codes[c]!r}"


# ---------------------------------------------------------------- one table
@dataclass(eq=False)
class StepNetworks:
    """Networks per unit and time step: what trajectories project.

    ``values`` is rows × connections float64 in C order, this object's own
    (writable, so it goes to ``_lumo`` without a copy; never written);
    ``index`` the rows' keys, the unit columns then the time column, in the
    order :func:`lumo.accumulate` gives units with the time column added to
    the unit columns.
    """
    values: np.ndarray
    index: pd.Index


def accumulate_frame(frame: pd.DataFrame, layout, params: dict, progress_bar=None,
                     sort_units: bool = True, check_units: bool = False,
                     occasions: tuple = ()) -> Accumulation:
    """The accumulation of one table in which every conversation is whole.

    ``check_units``: warn when the units seem to pool several groups'
    speakers (:func:`pooled_units`, which passes over the columns of
    ``occasions``); the front door asks for it, a partition of a Dask frame,
    which sees a part of the units' lines, does not.
    """
    entry = MODELS[params["model"]]
    values, conv_ids = read_lines(frame, layout, params)
    blocks = in_blocks(entry, params, len(layout.codes), len(conv_ids), progress_bar)
    conv_ids = narrow_ids(conv_ids) if blocks else conv_ids
    unit_ids, unit_index = _data.group_ids(frame, layout.units, sort=sort_units)
    unit_ids = narrow_ids(unit_ids) if blocks else unit_ids
    nets = unit_networks(entry, values, conv_ids, unit_ids, len(unit_index), params,
                         progress_bar)
    check_finite(nets, values, layout.codes, column_pairs(layout.codes, params))
    # The unit table's pass over the columns needs neither, their memory goes back first;
    # the check of the units, which follows it, reads the conversations.
    del values
    if not check_units:
        del conv_ids
    acc = unit_accumulation(frame, layout, params, nets, unit_ids, unit_index)
    if check_units:
        # Called by the front door's lumo.accumulation._accumulate.
        warn_pooled_units(frame, layout, conv_ids, unit_ids, acc, occasions, stacklevel=5)
    return acc


def accumulate_frame_by_step(frame: pd.DataFrame, layout, params: dict, step_layout,
                             progress_bar=None, check_units: bool = False) -> tuple:
    """The accumulation of one table and its networks per unit and time step.

    ``step_layout`` is ``layout`` with the time column added to the unit
    columns. The model must be one of ``whole_counts``: one kernel pass at
    unit × step keys gives both, since each line adds to its own key's row
    only, so a unit's network is the sum of its rows, exactly.

    Returns
    -------
    (Accumulation, StepNetworks)
    """
    entry = MODELS[params["model"]]
    if not entry.whole_counts:
        raise ValueError(f"model: the {entry.name!r} model's weights are not counts of lines; "
                         "its networks per step do not add up to its unit networks exactly")
    values, conv_ids = read_lines(frame, step_layout, params)
    step_ids, step_index = _data.group_ids(frame, step_layout.units, sort=True)
    # Every unit has a step, so the units of the steps' keys are all the units, and
    # their sorted ids those of the lines' units: found among the keys, not the lines.
    unit_of_step, unit_index = _data.group_ids(
        step_index.to_frame(index=False)[layout.units], layout.units, sort=True)
    per_step = unit_networks(entry, values, conv_ids, step_ids, len(step_index), params,
                             progress_bar)
    nets = sum_rows(per_step, unit_of_step, len(unit_index))
    check_finite(nets, values, layout.codes, column_pairs(layout.codes, params))
    del values
    if not check_units:
        del conv_ids
    unit_ids = unit_of_step[step_ids]
    del step_ids
    acc = unit_accumulation(frame, layout, params, nets, unit_ids, unit_index)
    if check_units:
        # The time column marks occasions of the talk, by the caller's word.
        warn_pooled_units(frame, layout, conv_ids, unit_ids, acc,
                          tuple(step_layout.units[len(layout.units):]), stacklevel=4)
    return acc, StepNetworks(per_step, step_index)


def step_networks(frame: pd.DataFrame, step_layout, params: dict,
                  progress_bar=None) -> StepNetworks:
    """The networks of one table per unit and time step (``step_layout``: the unit
    columns then the time column), as :func:`accumulate_frame` would give them,
    without the unit table."""
    values, conv_ids = read_lines(frame, step_layout, params)
    step_ids, step_index = _data.group_ids(frame, step_layout.units, sort=True)
    nets = unit_networks(MODELS[params["model"]], values, conv_ids, step_ids, len(step_index),
                         params, progress_bar)
    check_finite(nets, values, step_layout.codes, column_pairs(step_layout.codes, params))
    return StepNetworks(nets, step_index)


def column_pairs(codes: list, params: dict) -> np.ndarray:
    """The code positions (r, c) of the network columns of the model of ``params``."""
    return connection_labels(codes, MODELS[params["model"]].directed)[1]


def read_lines(frame: pd.DataFrame, layout, params: dict):
    """The kernel's code values of every line and the lines' conversation ids, after
    checking the codes and that no unit or conversation value is empty."""
    values = MODELS[params["model"]].code_matrix(frame, layout.codes)
    for argument, cols in (("units", layout.units), ("conversation", layout.conversation)):
        _data.check_keys(frame, cols, argument)
    conv_ids, _ = _data.group_ids(frame, layout.conversation, sort=False)
    return values, conv_ids


def narrow_ids(ids: np.ndarray) -> np.ndarray:
    """Dense ids as int32 where they fit: lines taken in blocks keep their ids for the
    whole pass (ten million lines: 40 MB a column, not 80); each block's own ids go to
    the kernel as int64."""
    return ids.astype(np.int32) if len(ids) and ids.max() < 2 ** 31 else ids


def sum_rows(rows: np.ndarray, owner: np.ndarray, n_owners: int) -> np.ndarray:
    """n_owners × columns: the sum of the rows of each owner (every owner has a row).

    The rows of an owner are added in their order; ``owner`` usually comes
    sorted (keys sorted by unit, then time), and is sorted stably otherwise.
    """
    if len(owner) > 1 and not (np.diff(owner) >= 0).all():
        order = np.argsort(owner, kind="stable")
        rows, owner = rows[order], owner[order]
    if not len(owner):
        return np.zeros((n_owners, rows.shape[1]))
    starts = np.flatnonzero(np.concatenate(([True], owner[1:] != owner[:-1])))
    return np.add.reduceat(rows, starts, axis=0)


def unit_accumulation(frame: pd.DataFrame, layout, params: dict, nets: np.ndarray,
                      unit_ids: np.ndarray, unit_index: pd.Index) -> Accumulation:
    """The Accumulation of unit networks ``nets`` (rows: ``unit_index``; ``unit_ids``: each
    line's unit)."""
    names, _ = connection_labels(layout.codes, MODELS[params["model"]].directed)
    n_units = len(unit_index)
    # The frame takes the array as it is: it is this call's own, so a copy buys nothing.
    networks = pd.DataFrame(nets, index=unit_index, columns=pd.Index(names, name="connection"),
                            copy=False)
    line_counts = pd.Series(np.bincount(unit_ids, minlength=n_units), index=unit_index,
                            name="lines")
    units_table = unit_attributes(frame, layout, unit_ids, unit_index)
    return Accumulation(networks, units_table, list(layout.codes), dict(params), line_counts,
                        frame)


def unit_networks(entry: AccumulationModel, values, conv_ids, unit_ids, n_units, params,
                  progress_bar=None) -> np.ndarray:
    """n_units × n_connections networks from lines × codes values (dense ids)."""
    n_lines, n_codes = values.shape
    n_columns = n_codes * n_codes if entry.directed else adjacency.n_connections(n_codes)
    carry = Carry() if entry.splits(params) else None
    if isinstance(values, CodeValues) and values.products_fit(connection_pairs(n_codes)):
        params = {**params, PRODUCTS_CHECKED: True}
    if in_blocks(entry, params, n_codes, n_lines, progress_bar):
        sizes = np.bincount(conv_ids)        # each conversation's lines
        chunks = conversation_chunks(conv_ids, block_lines(entry, n_codes),
                                     split=carry is not None, sizes=sizes)
    else:
        sizes, chunks = np.zeros(0, dtype=np.intp), [None]
    if len(chunks) == 1 and chunks[0] is None and not progress_bar:
        # One block: the kernel's networks are the sum (weights are never −0.0, so
        # 0 + w is w to the bit); no bar to drive.
        return entry.kernel(block_values(values), conv_ids.astype(np.int64, copy=False),
                            unit_ids.astype(np.int64, copy=False), n_units, params, carry)
    out = np.zeros((n_units, n_columns))
    previous = None
    # The chunks are consecutive stretches of the lines sorted by conversation:
    # a stretch's conversation ids follow from the conversations' line counts.
    ends = np.cumsum(sizes)
    at = 0
    with progress(total=n_lines, enabled=progress_bar, unit="lines") as bar:
        for lines in chunks:
            block = block_values(values, lines)
            if lines is None:
                conv, unit = conv_ids.astype(np.int64, copy=False), unit_ids
            else:
                conv = stretch_conversations(ends, at, at + len(lines))
                unit = unit_ids[lines]
                at += len(lines)
                if carry is not None:
                    carry.continues = (previous is not None
                                       and conv_ids[lines[0]] == conv_ids[previous[-1]])
                previous = lines
            out += entry.kernel(block, conv, unit.astype(np.int64, copy=False), n_units,
                                params, carry)
            bar.update(len(block))
    return out


def stretch_conversations(ends: np.ndarray, a: int, b: int) -> np.ndarray:
    """The conversation ids of positions a … b − 1 of the lines sorted (stably) by their
    dense conversation id, less the first of them: ``conv_ids[order[a:b]] − conv_ids[order[a]]``
    as int64, from ``ends``, the running line counts of the ids, without a gather."""
    if b <= a:
        return np.zeros(0, dtype=np.int64)
    first = int(np.searchsorted(ends, a, side="right"))
    last = int(np.searchsorted(ends, b - 1, side="right"))
    stops = np.minimum(ends[first:last + 1], b)
    starts = np.maximum(np.concatenate(([ends[first - 1] if first else 0], ends[first:last])), a)
    return np.repeat(np.arange(last - first + 1, dtype=np.int64), stops - starts)


def check_finite(networks: np.ndarray, values: np.ndarray, codes: list,
                 pairs: Optional[np.ndarray] = None) -> None:
    """Every network weight must be a finite number; name the codes whose weights overflow.

    ``pairs``: the code positions of the columns (default: the undirected ones).
    """
    bad = ~np.isfinite(networks).all(axis=0)
    if not bad.any():
        return
    pairs = (connection_pairs(len(codes)) if pairs is None else pairs)[bad]
    involved = sorted(set(pairs.ravel().tolist()))
    names = ", ".join(repr(codes[i]) for i in involved)
    largest = (values.largest(involved) if isinstance(values, CodeValues)
               else float(values[:, involved].max()))
    raise ValueError(
        f"codes: the network weights of {names} overflow to infinity (code values up to "
        f"{largest:g}); rescale the code values")


def in_blocks(entry: AccumulationModel, params: dict, n_codes: int, n_lines: int,
              progress_bar) -> bool:
    """Whether :func:`unit_networks` takes the lines in blocks: more of them than a
    block holds, unless the model's blocks are bounded by lines only and no bar is
    asked for. The window models take every line at once, in file order: their
    chunks (the lines sorted by conversation and gathered block by block, at ten
    million lines as long again as the kernel) only drive a bar."""
    if n_lines <= block_lines(entry, n_codes):
        return False
    return not (progress_bar is False and entry.line_bytes is None
                and not entry.splits(params))


def block_lines(entry: AccumulationModel, n_codes: int) -> int:
    """The most lines a block of this model holds: its line bound and its byte bound."""
    if entry.line_bytes is None:
        return entry.chunk_lines
    return max(1, min(entry.chunk_lines, BLOCK_BYTES // entry.line_bytes(n_codes)))


def conversation_chunks(conv_ids: np.ndarray, chunk_lines: int, split: bool = False,
                        sizes: Optional[np.ndarray] = None):
    """Line selections of at most ``chunk_lines`` lines each.

    Yields ``None`` (all lines, in file order) when one chunk holds them all;
    otherwise index arrays into the lines sorted stably by conversation, so
    each conversation keeps its file order. Chunks hold whole conversations,
    except that a conversation longer than ``chunk_lines`` is cut into pieces
    of ``chunk_lines`` lines with ``split``, and is a chunk of its own
    without. ``sizes``: ``np.bincount(conv_ids)``, when the caller has it.
    """
    n = len(conv_ids)
    if n <= chunk_lines:
        return [None]
    # The first line of each conversation but the first, in the sorted lines:
    # the running line counts of the ids, without a sorted copy of the ids.
    sizes = np.bincount(conv_ids) if sizes is None else sizes
    # argsort(conv_ids, kind="stable"), by counting, as int32.
    order = np.asarray(_native.group_order(conv_ids, len(sizes)))
    starts = np.cumsum(sizes[sizes > 0])[:-1]
    cuts = [0]
    while cuts[-1] < n:
        a = cuts[-1]
        b = a + chunk_lines
        if b < n:
            # The last conversation start within the chunk, if it is not the first line.
            k = int(np.searchsorted(starts, b, side="right")) - 1
            if k >= 0 and starts[k] > a:
                b = int(starts[k])
            elif not split:
                k = int(np.searchsorted(starts, a, side="right"))
                b = int(starts[k]) if k < len(starts) else n
        cuts.append(min(b, n))
    return [order[a:b] for a, b in zip(cuts[:-1], cuts[1:])]


@dataclass
class Carry:
    """What a pooled block leaves to the next one when the next continues its last conversation.

    ``lead`` holds per-line rows that, put before the continued conversation's
    first line, make the kernel pool it exactly as if it were whole: the last
    pooled row for the EMA and for an unweighted whole-conversation window
    (each line's value is the one before it plus the line); the ``window − 1``
    lines before for a window of lines.
    """
    continues: bool = False
    lead: Optional[np.ndarray] = None


def pool_block(values: np.ndarray, conv: np.ndarray, params: dict,
               carry: Optional[Carry] = None) -> np.ndarray:
    """Per-line co-occurrences of one block of whole conversations, pooled in time.

    With a ``carry`` whose ``continues`` is set the first conversation goes on
    from the previous block; the carry is updated for the next block. The
    pooling is the model's :meth:`PooledModel.pool`, the carry its
    :meth:`PooledModel.lead_lines`.
    """
    entry = MODELS[params["model"]]
    grouped = len(conv) < 2 or bool((np.diff(conv) >= 0).all())   # chunks come sorted
    order = None if grouped else np.argsort(conv, kind="stable")  # each conversation together
    if order is not None:
        values = values[order]
        conv = conv[order]
    pairs = connection_pairs(values.shape[1])
    # The products of every code pair of every line: adjacency.code_connections
    # row by row, formed for the whole block at once (same products).
    with np.errstate(over="ignore", under="ignore"):
        per_line = values[:, pairs[:, 0]]
        per_line *= values[:, pairs[:, 1]]
    check_products(values, per_line, pairs, params["codes"])
    segments = conv.astype(np.int64).tolist()
    lead = carry.lead if carry is not None and carry.continues else None
    n_lead = 0 if lead is None else len(lead)
    if lead is not None and n_lead:
        per_line = np.concatenate((lead, per_line))
        segments = [segments[0]] * n_lead + segments
    pooled = entry.pool(per_line, segments, params)
    if carry is not None and len(per_line):
        reach = entry.lead_lines(params)
        if reach is None:
            carry.lead = pooled[-1:].copy()
        else:
            last = segments.index(segments[-1])        # the last conversation's first row
            tail = per_line[max(last, len(per_line) - reach):]
            carry.lead = tail.copy() if len(tail) else None
    pooled = pooled[n_lead:]
    if order is None:
        return pooled
    restored = np.empty_like(pooled)
    restored[order] = pooled
    return restored


def check_products(values: np.ndarray, per_line: Optional[np.ndarray], pairs: np.ndarray,
                   codes) -> None:
    """Refuse products of code values that overflow or lose all their digits.

    A product of two positive values that comes out 0 or below the smallest
    normal number has lost what the line adds to the connection. ``per_line``
    (the products, None: formed here when needed) is only read when the
    smallest values of some pair could underflow.
    """
    tiny = np.finfo(np.float64).tiny
    if not len(values):
        return
    smallest = np.where(values > 0, values, np.inf).min(axis=0)
    with np.errstate(under="ignore", over="ignore"):
        if (smallest[pairs[:, 0]] * smallest[pairs[:, 1]] >= tiny).all():
            return
    if per_line is None:
        with np.errstate(over="ignore", under="ignore"):
            per_line = values[:, pairs[:, 0]] * values[:, pairs[:, 1]]
    lost = (per_line < tiny) & (values[:, pairs[:, 0]] > 0) & (values[:, pairs[:, 1]] > 0)
    if lost.any():
        line, k = np.argwhere(lost)[0]
        a, b = (codes[i] for i in pairs[k])
        raise ValueError(
            f"codes: the values of {a!r} and {b!r} are too small: their product underflows "
            f"({values[line, pairs[k, 0]]:g} × {values[line, pairs[k, 1]]:g}); rescale the code "
            "values")


def longest_run(sorted_ids: np.ndarray) -> int:
    """Length of the longest run of equal ids (≥ 1)."""
    if len(sorted_ids) == 0:
        return 1
    edges = np.flatnonzero(np.diff(sorted_ids)) + 1
    bounds = np.concatenate(([0], edges, [len(sorted_ids)]))
    return int(np.diff(bounds).max())


def _comparable(column: pd.Series) -> bool:
    """False for nested values (lists, structs, arrays), which cannot be a unit's attribute."""
    if isinstance(column.dtype, pd.ArrowDtype):
        return not (column.dtype.pyarrow_dtype.num_fields or "list" in str(column.dtype))
    if column.dtype != object:
        return True
    first = column.dropna().head(1).tolist()
    return not (first and isinstance(first[0], (list, dict, tuple, set, np.ndarray)))


def unit_attributes(frame: pd.DataFrame, layout, unit_ids, unit_index) -> pd.DataFrame:
    """The unit columns plus every other column constant within every unit.

    A column is constant within every unit when each line's value equals the
    value on its unit's first line (compared as factorized codes, so NaN
    equals NaN): one vectorised pass per column.
    """
    table = unit_index.to_frame(index=False)
    skip = set(layout.units) | set(layout.codes)
    n_units = len(unit_index)
    first_line = np.empty(n_units, dtype=np.int64)
    first_line[unit_ids[::-1]] = np.arange(len(unit_ids) - 1, -1, -1)
    probe = slice(0, min(len(unit_ids), 4096))
    for col in frame.columns:
        if col in skip:
            continue
        column = frame[col]
        if not _comparable(column):
            continue
        # Most varying columns (times, conversations, text) show it on the first lines.
        head = column.iloc[probe].to_numpy()
        if not pd.isna(head).any() and (head != column.iloc[first_line[unit_ids[probe]]]
                                        .to_numpy()).any():
            continue
        if _constant_within(column, first_line, unit_ids):
            table[col] = column.iloc[first_line].reset_index(drop=True)
    return table


# Lines taken at a time by :func:`pooled_units`: its temporaries stay a few MB.
CHECK_LINES = 1 << 20
# The most (unit, value) cells :func:`pooled_units` tabulates directly (two tables of
# conversation ids, 32 MB at most); more are counted through a factorization of the
# lines' cells.
CHECK_CELLS = 1 << 22


def warn_pooled_units(frame: pd.DataFrame, layout, conv_ids, unit_ids, acc: Accumulation,
                      occasions: tuple, stacklevel: int) -> None:
    """Warn (:class:`PooledUnitsWarning`) with the message of :func:`pooled_units`, if any;
    ``stacklevel`` counts the frames from here to the front door's caller."""
    message = pooled_units(frame, layout, conv_ids, unit_ids, acc.networks.index, acc.units,
                           occasions)
    if message:
        warnings.warn(message, PooledUnitsWarning, stacklevel=stacklevel)


def pooled_units(frame: pd.DataFrame, layout, conv_ids: np.ndarray, unit_ids: np.ndarray,
                 unit_index: pd.Index, units: pd.DataFrame, occasions=()) -> Optional[str]:
    """A one-line message when the units seem to pool the lines of several groups, else None.

    ``units``: the unit table (a row per unit id: the unit columns and every
    column constant within units); ``occasions``: columns known to mark
    occasions of the talk, not groups of speakers (the time steps of the
    trajectories), passed over like dates and times.

    Speakers numbered within their team (S1, S2, … in every team) make one
    unit of every team's S1 under ``units=["speaker"]``. The data show it by
    a column (the team) that

    1. is constant within each conversation — one value on all of its lines,
       whichever units speak them (missing counts as a value);
    2. is not constant within the units: some unit has lines in conversations
       of several of its values;
    3. groups a unit's conversations: of the (unit, value) pairs of those
       units, more than half hold two conversations or more. A session in
       which each unit speaks in one conversation (the README's sample: one
       conversation per class and session) does not: it marks occasions of
       the talk, not groups of speakers;
    4. is not crossed with a unit-level grouping of the conversations (a
       column of the unit table, such as the class, that is constant within
       conversations too): a session or a task that recurs in every class,
       each class holding every session, is an occasion. Team numbers that
       recur in every class look the same and are passed over too; a team
       nested in its class is not.

    Of several such columns the one with the most values is named, and the
    message suggests it among the unit columns, before the last one.

    Cheap on large tables: a column is first probed on the first lines; a
    column that passes is read as one code per conversation (its first
    line's value), counted over the lines' (unit, code) cells in slices of
    :data:`CHECK_LINES` lines, and checked to be constant within every
    conversation only when it would warn. A column of the unit table is read
    through the units' codes.
    """
    n_lines = len(conv_ids)
    n_units = len(unit_index)
    if n_lines == 0 or n_units < 1:
        return None
    n_conv = int(conv_ids.max()) + 1
    names = list(frame.columns)
    skip = set(layout.codes) | set(layout.conversation) | set(units.columns) | set(occasions)
    # The first lines, and the first line of each of their conversations, which lies
    # among them.
    head_conv = conv_ids[:4096]
    _, firsts, inverse = np.unique(head_conv, return_index=True, return_inverse=True)
    head_first = firsts[inverse]
    first_line = None
    grouping = []
    for j, col in enumerate(names):
        if col in skip or names.count(col) > 1:
            continue
        column = frame.iloc[:, j]
        if not _comparable(column) or _is_time(column.dtype):
            continue
        # Most columns (times, text, speakers) vary within a conversation on its first lines.
        head = column.iloc[:len(head_conv)].to_numpy()
        if not pd.isna(head).any() and (head != head[head_first]).any():
            continue
        if first_line is None:
            first_line = np.empty(n_conv, dtype=np.int64)
            first_line[conv_ids[::-1]] = np.arange(n_lines - 1, -1, -1)
        per_conv, values = pd.factorize(column.iloc[first_line], use_na_sentinel=False)
        if not 2 <= len(values) < n_conv:         # one value, or one per conversation
            continue
        counts, share = _value_spread(unit_ids, conv_ids, per_conv, n_units, len(values))
        if share > 0.5:
            grouping.append((len(values), -j, col, column, per_conv, counts))
    if not grouping:
        return None
    assert first_line is not None           # found for the first column that got this far
    groups_of_units = _unit_groupings(units, unit_ids, conv_ids, first_line)
    # The finest first (the first of them in column order).
    for n_values, _, col, column, per_conv, counts in sorted(grouping, key=lambda g: g[:2],
                                                             reverse=True):
        if not _constant_within(column, first_line, conv_ids):
            continue
        if any(_crossed(per_conv, group.per_conv) and group.constant()
               for group in groups_of_units):
            continue
        pooled = np.flatnonzero(counts > 1)
        example = pooled[np.argmax(counts[pooled])]
        suggest = [*layout.units[:-1], col, layout.units[-1]]
        return (f"units: {len(pooled):,} of {n_units:,} units have lines in conversations of "
                f"several values of {col!r}, a column constant within each conversation "
                f"(unit {unit_index[example]!r} under {int(counts[example])} of the "
                f"{n_values}); if a unit's lines under different values of {col!r} are "
                f"different units, name {col!r} too, e.g. units={suggest!r}")
    return None


def _is_time(dtype) -> bool:
    """Dates, times and periods: occasions of the talk, never a group of speakers."""
    return bool(pd.api.types.is_datetime64_any_dtype(dtype)
                or pd.api.types.is_timedelta64_dtype(dtype) or isinstance(dtype, pd.PeriodDtype))


@dataclass
class _UnitGrouping:
    """A column of the unit table as a grouping of the conversations: each line's code is
    its unit's, so whole-number gathers tell whether it is constant within every
    conversation (asked once, and only of a grouping that crosses a candidate)."""
    codes: np.ndarray              # per unit
    per_conv: np.ndarray           # the code of each conversation's first line
    unit_ids: np.ndarray
    conv_ids: np.ndarray
    answer: Optional[bool] = None

    def constant(self) -> bool:
        if self.answer is None:
            self.answer = bool(np.array_equal(self.codes[self.unit_ids],
                                              self.per_conv[self.conv_ids]))
        return self.answer


def _unit_groupings(units: pd.DataFrame, unit_ids, conv_ids, first_line) -> list:
    """The columns of the unit table with two values or more, as groupings."""
    out = []
    for col in units.columns:
        codes, values = pd.factorize(units[col], use_na_sentinel=False)
        if len(values) > 1:
            out.append(_UnitGrouping(codes, codes[unit_ids[first_line]], unit_ids, conv_ids))
    return out


def _value_spread(unit_ids, conv_ids, per_conv, n_units: int, n_values: int):
    """How a column constant within conversations (``per_conv``: its code per conversation)
    spreads over the units: each unit's number of its values, and, over the (unit, value)
    cells of the units with several, the share that hold two conversations or more (0
    when no unit has several)."""
    n_cells = n_units * n_values
    if n_cells <= CHECK_CELLS:
        # A cell holds two conversations or more when its lines' smallest and largest
        # conversation ids differ.
        low = np.full(n_cells, np.iinfo(conv_ids.dtype).max, dtype=conv_ids.dtype)
        high = np.full(n_cells, -1, dtype=conv_ids.dtype)
        for a in range(0, len(conv_ids), CHECK_LINES):
            conv = conv_ids[a:a + CHECK_LINES]
            cells = _cells(unit_ids[a:a + CHECK_LINES], conv, per_conv, n_values)
            np.minimum.at(low, cells, conv)
            np.maximum.at(high, cells, conv)
        present, several = high >= 0, low < high
    else:
        cells, uniques = pd.factorize(_cells(unit_ids, conv_ids, per_conv, n_values))
        pairs = pd.unique(cells.astype(np.int64) * len(per_conv) + conv_ids)
        present = np.zeros(n_cells, dtype=bool)
        present[uniques] = True
        several = np.zeros(n_cells, dtype=bool)
        several[uniques[np.bincount(pairs // len(per_conv), minlength=len(uniques)) > 1]] = True
    counts = present.reshape(n_units, n_values).sum(axis=1)
    spread = counts > 1
    if not spread.any():
        return counts, 0.0
    return counts, float(several.reshape(n_units, n_values)[spread].sum() / counts[spread].sum())


def _cells(unit_ids, conv_ids, per_conv, n_values: int) -> np.ndarray:
    """Each line's (unit, value) cell, as one int64 (NumPy indexes fastest by int64)."""
    cells = unit_ids.astype(np.int64)
    cells *= n_values
    cells += per_conv[conv_ids]
    return cells


def _crossed(a: np.ndarray, b: np.ndarray) -> bool:
    """Whether two groupings of the conversations (codes per conversation) cross: a value of
    each holds several values of the other."""
    span = int(b.max()) + 1
    pairs = pd.unique(a.astype(np.int64) * span + b)
    return bool((np.bincount(pairs // span) > 1).any() and (np.bincount(pairs % span) > 1).any())


def _constant_within(column: pd.Series, first_line: np.ndarray, unit_ids: np.ndarray) -> bool:
    """Whether every line's value of ``column`` is the value on its unit's first line
    (a missing value equal to a missing one, as factorized codes compare them).

    Text held by Arrow is compared by Arrow's take and equal, without the hash
    table a factorization builds (ten million lines: 0.05 s, not 0.2 s); NumPy
    numbers and booleans by value (NaN equal to NaN, 0.0 to −0.0, as their
    codes are), without one either.
    """
    if isinstance(column.dtype, np.dtype) and column.dtype.kind in "biuf":
        values = column.to_numpy()
        expected = values[first_line][unit_ids]
        same = values == expected
        if values.dtype.kind == "f":
            same |= np.isnan(values) & np.isnan(expected)
        return bool(same.all())
    strings = _arrow_strings(column)
    if strings is None:
        codes, _ = pd.factorize(column, use_na_sentinel=False)
        return bool(np.array_equal(codes, codes[first_line][unit_ids]))
    expected = pc.take(pc.take(strings, first_line), unit_ids)
    same = pc.fill_null(pc.equal(strings, expected), False)
    both_missing = pc.and_(pc.is_null(strings), pc.is_null(expected))
    return bool(pc.all(pc.or_(same, both_missing)).as_py())


def _arrow_strings(column: pd.Series):
    """The Arrow array of a text column Arrow holds (pandas' str and Arrow string
    types), else None."""
    array = column.array
    if not isinstance(array, pd.arrays.ArrowExtensionArray):     # held by Python or NumPy
        return None
    strings = array.__arrow_array__()
    kind = strings.type
    text = (pa.types.is_string, pa.types.is_large_string,
            getattr(pa.types, "is_string_view", lambda kind: False))
    return strings if any(is_text(kind) for is_text in text) else None
