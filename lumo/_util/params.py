"""The parameters of an analysis, each stated once: the table of parameters.

Every parameter of ``lumo analyze`` — and, under the same name, of the Python
functions that take it — is one :class:`Param` of :data:`PARAMETERS`: its
name, the values it takes (:class:`Interval`, :class:`Options`, :class:`Flag`,
:class:`Text`, :class:`Names`), its default, its help text and the option that
sets it on the command line. :data:`RELATIONS` says which parameters need or
exclude which others. The command line builds its parser, its checks of the
text it is given and the option names of its messages from these
(:mod:`lumo.cli.command`); :func:`lumo._util.validation.check` checks a value
given in Python against the same entry.

A constraint's ``check`` raises TypeError (a value of another kind) or
ValueError (the right kind, another value) with a message that does not name
the parameter (``"expected a whole number ≥ 1, got 0"``): the caller puts the
argument (``window: …``) or the option (``--window: …``) in front, and the
command line spells the alternatives its own way (``or 'all'`` where Python
has ``or None``). A TypeError says what a whole-number parameter takes in full
(``a whole number ≥ 0``) and of other numbers only that a number is taken; a
ValueError gives the whole range. A number's TypeError shows the value with
its type (``got float 2.0``), a string only where it would be a valid value as
text (``got str '2'``, but ``got 'abc'``); a flag and a choice name the values
they take, and show the value alone (``got 1``).
"""
from __future__ import annotations

import codecs
import numbers
import re
from dataclasses import dataclass, field, replace
from typing import Any, Callable, Iterable, Mapping, Optional, Sequence, Union

import numpy as np

__all__ = ["Interval", "Options", "Flag", "Text", "Names", "Param", "Needs", "Count", "Excludes",
           "PARAMETERS", "RELATIONS", "FLAG", "INT32_MAX", "ADDRESS", "given"]

# The native kernels index lines and windows with 32-bit integers.
INT32_MAX = int(np.iinfo(np.int32).max)

# A Dask address: scheme://host[:port] or host:port.
ADDRESS = re.compile(r"^(?:[a-z][a-z0-9+.-]*://[^\s/]+|[^\s/:]+:\d+)/?$", re.IGNORECASE)

# Which ends of an interval belong to it, by the name of Interval.closed.
_ENDS = {"both": (True, True), "left": (True, False), "right": (False, True),
         "neither": (False, False)}


def shown(value: Any) -> str:
    """A value as a message shows it: NumPy scalars as the Python numbers they hold."""
    return repr(value.item() if isinstance(value, np.generic) else value)


@dataclass(frozen=True)
class Interval:
    """Numbers of one kind between ``low`` and ``high`` (None: unbounded).

    ``kind`` is ``int`` (whole numbers: Python and NumPy integers, not bools)
    or ``float`` (any real number); ``closed`` names the ends that belong:
    ``"both"``, ``"left"``, ``"right"`` or ``"neither"``. ``most``: the largest
    whole number the native code takes, said only of a value above it.
    """
    kind: type
    low: Optional[float] = None
    high: Optional[float] = None
    closed: str = "both"
    most: Optional[int] = None

    @property
    def range(self) -> str:
        """The bounds: ``(0, 1]``, ``≥ 1``, or nothing."""
        low_in, high_in = _ENDS[self.closed]
        if self.low is not None and self.high is not None:
            return f"{'[' if low_in else '('}{self.low}, {self.high}{']' if high_in else ')'}"
        if self.low is not None:
            return f"{'≥' if low_in else '>'} {self.low}"
        if self.high is not None:
            return f"{'≤' if high_in else '<'} {self.high}"
        return ""

    @property
    def text(self) -> str:
        noun = "a whole number" if self.kind is int else "a number"
        if self.low is not None and self.high is not None:
            return f"{noun} in {self.range}"
        return f"{noun} {self.range}".rstrip()

    @property
    def kind_text(self) -> str:
        return self.text if self.kind is int else "a number"

    def parse(self, text: str) -> Any:
        return self.kind(text)

    def check(self, value: Any, also: str = "", written: Optional[str] = None) -> Any:
        taken = numbers.Integral if self.kind is int else numbers.Real
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, taken):
            raise TypeError(f"expected {self.kind_text}{also}, got {typed(self, value)}")
        x: Any = value
        written = written or shown(x)
        low_in, high_in = _ENDS[self.closed]
        inside = ((self.low is None or (x >= self.low if low_in else x > self.low))
                  and (self.high is None or (x <= self.high if high_in else x < self.high)))
        if not inside:
            raise ValueError(f"expected {self.text}{also}, got {written}")
        if self.most is not None and x > self.most:
            raise ValueError(f"{written} is too large (at most {self.most})")
        return self.kind(x)


class Seed(Interval):
    """A seed: a whole number ≥ 0, or, in Python, a NumPy ``SeedSequence`` or ``Generator``,
    from which one is drawn (so that the seed a result records repeats it)."""

    def check(self, value: Any, also: str = "", written: Optional[str] = None) -> Any:
        if isinstance(value, np.random.Generator):
            return int(value.integers(0, 2**32))
        if isinstance(value, np.random.SeedSequence):
            return int(value.generate_state(1)[0])
        return super().check(value, also, written)


class Options:
    """One of a few values, compared by equality: ``Options("png", "svg", "pdf")``."""

    def __init__(self, *values: Any):
        self.values = tuple(values)

    def __repr__(self) -> str:
        return f"Options{self.values!r}"

    @property
    def text(self) -> str:
        return "one of " + ", ".join(map(repr, self.values))

    kind_text = text

    def check(self, value: Any, also: str = "", written: Optional[str] = None) -> Any:
        try:
            if value in self.values:
                return value
        except (TypeError, ValueError):     # a value that cannot be compared: not one of them
            pass
        other_kind = not any(isinstance(value, type(v)) for v in self.values)
        raise (TypeError if other_kind else ValueError)(
            f"expected {self.text}{also}, got {written or shown(value)}")


@dataclass(frozen=True)
class Flag:
    """True or False (Python or NumPy bools; not 0 and 1)."""
    text: str = "True or False"

    @property
    def kind_text(self) -> str:
        return self.text

    def check(self, value: Any, also: str = "", written: Optional[str] = None) -> bool:
        if not isinstance(value, (bool, np.bool_)):
            raise TypeError(f"expected {self.text}{also}, got {written or shown(value)}")
        return bool(value)


FLAG = Flag()


@dataclass(frozen=True)
class Text:
    """A string that ``accepts`` (by default: any but the empty one); ``text`` says what
    it is in a message ("a column separator")."""
    text: str
    accepts: Callable[[str], Any] = bool

    @property
    def kind_text(self) -> str:
        return self.text

    def parse(self, text: str) -> str:
        return text

    def check(self, value: Any, also: str = "", written: Optional[str] = None) -> str:
        if not isinstance(value, str):
            raise TypeError(f"expected {self.text}{also}, got {written or shown(value)}")
        if not self.accepts(value):
            raise ValueError(f"expected {self.text}{also}, got {written or shown(value)}")
        return value


@dataclass(frozen=True)
class Names:
    """Names that the data or the model must have (columns, groups of a column,
    dimensions), checked against them where they are used; here only their form.

    ``many``: a list of names, of which a name alone is a list of one (a set is
    refused: its order changes from run to run).
    """
    text: str
    many: bool = False

    @property
    def kind_text(self) -> str:
        return self.text

    def check(self, value: Any, also: str = "", written: Optional[str] = None) -> Any:
        refused = TypeError(f"expected {self.text}{also}, got {written or shown(value)}")
        if not self.many:
            try:
                hash(value)
            except TypeError:
                raise refused from None
            return value
        if isinstance(value, str):
            return [value]
        if isinstance(value, (set, frozenset, Mapping)) or not isinstance(value, Iterable):
            raise refused
        return list(value)


Constraint = Union[Interval, Options, Flag, Text, Names]


def typed(constraint: Any, value: Any) -> str:
    """``value`` as a TypeError about a number shows it: with its type (``float 2.0``,
    ``bool True``), since the value may look right; a string only when it would be a
    valid value as text (``str '2'``), for ``'abc'`` shows what is wrong itself."""
    if value is None:
        return "None"
    if not isinstance(value, str):
        return f"{type(value).__name__} {shown(value)}"
    try:
        constraint.check(constraint.parse(value))
    except (TypeError, ValueError):
        return shown(value)
    return f"str {value!r}"


def _is_encoding(name: str) -> bool:
    try:
        codecs.lookup(name)
    except LookupError:
        return False
    return True


@dataclass(frozen=True)
class Param:
    """One parameter of an analysis.

    ``name`` is the Python argument (and the command line's ``dest``);
    ``option`` the command-line option that sets it (None: the positional
    ``metavar``); ``accepts`` its constraint (None: any value); ``none`` the
    command line's word for None, where None is a value (``--window all``).
    None is taken in Python when ``none`` is set or the default is None.
    ``help`` may hold ``{default}``, ``{choices}``, ``{range}``, ``{accepted}``,
    ``{none}`` and the keys the command line passes to :meth:`help_text`.
    ``aliases``: other Python names of the same setting (``by=``, ``a=`` of
    ``model.compare`` for ``--compare``). ``forms``: for a list whose length
    matters, its lengths → (command-line, Python) spelling.
    """
    name: str
    option: Optional[str]
    help: str
    accepts: Optional[Constraint] = None
    default: Any = None
    none: Optional[str] = None
    nargs: Union[int, str, None] = None
    metavar: Union[str, tuple, None] = None
    required: bool = False
    group: Optional[str] = None
    aliases: tuple = ()
    forms: Mapping[int, tuple] = field(default_factory=dict)

    @property
    def nullable(self) -> bool:
        return self.none is not None or (self.default is None and not self.required)

    @property
    def spelled(self) -> str:
        """How the command line names it: the option, or the positional's metavar."""
        return self.option or str(self.metavar)

    def also(self, cli: bool = False) -> str:
        """The alternative to a value of the constraint, as Python or the command line
        spells it: ``" or None"``, ``" or 'all'"``, or nothing."""
        if cli:
            return f" or {self.none!r}" if self.none is not None else ""
        return " or None" if self.nullable else ""

    def text(self, cli: bool = False) -> str:
        """What it takes: ``"a whole number ≥ 1 or None"`` (``or 'all'`` on the command line)."""
        return (self.accepts.text if self.accepts is not None else "any value") + self.also(cli)

    def with_choices(self, values: Iterable) -> "Param":
        """This parameter taking one of ``values`` (a registry the layer below cannot import)."""
        return replace(self, accepts=Options(*values))

    def check(self, value: Any) -> Any:
        """``value`` given in Python, as the analysis takes it (``int``, ``float``, ``bool``,
        a list of names); TypeError or ValueError otherwise, without the name."""
        if value is None and self.nullable:
            return None
        if self.none is not None and isinstance(value, str) and \
                value.strip().lower() == self.none:
            return None
        if self.accepts is None:
            return value
        return self.accepts.check(value, self.also())

    def from_text(self, text: str) -> Any:
        """A value of the command line as the analysis takes it; ValueError otherwise.

        The message shows what the user wrote: the number itself where it reads
        as written (``got -1``), else the text quoted (``got '1'`` for 1.0).
        """
        if self.none is not None and text.strip().lower() == self.none:
            return None
        accepts: Any = self.accepts
        if accepts is None or not hasattr(accepts, "parse"):
            return text
        also = self.also(cli=True)
        try:
            value = accepts.parse(text)
        except ValueError:
            raise ValueError(f"expected {accepts.text}{also}, got {text!r}") from None
        written = shown(value) if shown(value) == text.strip() else repr(text)
        try:
            return accepts.check(value, also, written)
        except TypeError as e:          # parsed to its own kind: only a value can be wrong
            raise ValueError(str(e)) from None

    def help_text(self, **values: Any) -> str:
        """The help text, its fields filled in (``values``: the command line's own, such as
        ``max_labels``)."""
        accepts: Any = self.accepts
        default = self.default
        if isinstance(default, (list, tuple)):
            default = " ".join(map(str, default))
        return self.help.format(
            default=default, none=self.none,
            choices=", ".join(map(str, getattr(accepts, "values", ()))),
            range=getattr(accepts, "range", ""), accepted=self.text(cli=True), **values)


def given(value: Any) -> bool:
    """Whether a value counts as given: not None, False, 0 or empty."""
    if value is None or isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, numbers.Number):
        return value != 0
    if isinstance(value, (str, list, tuple)):
        return len(value) > 0
    return True


def _spelled(name: str, cli: bool) -> str:
    return PARAMETERS[name].spelled if cli else f"{name}="


@dataclass(frozen=True)
class Needs:
    """``param``, given, needs one of ``others`` given (with ``count`` values, when set)."""
    param: str
    others: tuple
    count: Optional[int] = None

    cli_only = False

    def broken(self, values: Mapping[str, Any]) -> bool:
        def met(v):
            return given(v) and (self.count is None or len(v) == self.count)
        return given(values.get(self.param)) and not any(met(values.get(o)) for o in self.others)

    def message(self, values: Mapping[str, Any], cli: bool) -> str:
        """The command line's whole message (``--pair needs --compare COL A B``), or what
        follows the argument's name in Python (``needs compare=[column, a, b]``)."""
        wanted = []
        for other in self.others:
            spelled = _spelled(other, cli)
            if self.count is not None:
                form = PARAMETERS[other].forms[self.count][0 if cli else 1]
                spelled += f" {form}" if cli else form
            wanted.append(spelled)
        text = "needs " + " or ".join(wanted)
        return f"{_spelled(self.param, cli)} {text}" if cli else text


@dataclass(frozen=True)
class Count:
    """A list ``param`` has one of the lengths of its ``forms``; ``hint``: (command line,
    Python) what to do instead."""
    param: str
    hint: tuple

    cli_only = False

    def broken(self, values: Mapping[str, Any]) -> bool:
        value: Any = values.get(self.param)
        return given(value) and len(value) not in PARAMETERS[self.param].forms

    def message(self, values: Mapping[str, Any], cli: bool) -> str:
        forms = PARAMETERS[self.param].forms.values()
        text = (f"expected {' or '.join(f[0 if cli else 1] for f in forms)}, got "
                f"{len(values[self.param])} values; {self.hint[0 if cli else 1]}")
        return f"{_spelled(self.param, cli)}: {text}" if cli else text


@dataclass(frozen=True)
class Excludes:
    """``param`` and ``other`` are not given together; ``why``, when set, says why."""
    param: str
    other: str
    why: Optional[str] = None
    cli_only: bool = False

    def broken(self, values: Mapping[str, Any]) -> bool:
        return given(values.get(self.param)) and given(values.get(self.other))

    def message(self, values: Mapping[str, Any], cli: bool) -> str:
        return (f"give {_spelled(self.param, cli)} or {_spelled(self.other, cli)}, not both"
                + (f" ({self.why})" if self.why else ""))


Relation = Union[Needs, Count, Excludes]


def _table(params: Sequence[Param]) -> dict:
    return {p.name: p for p in params}


#: Every parameter of ``lumo analyze``, in the order of its help.
PARAMETERS: dict = _table([
    Param("file", None, "coded lines: a .csv, .tsv or .parquet file, a quoted glob "
                        "(\"logs/*.parquet\") read with Dask, or - for a CSV on standard input",
          metavar="FILE", aliases=("data",)),
    Param("units", "--units", "column(s) identifying a unit, e.g. team speaker",
          Names("a column name or a list of them", many=True), nargs="+", metavar="COL",
          required=True, aliases=("acc",)),
    Param("conversation", "--conversation",
          "column(s) identifying a conversation; windows stay inside one",
          Names("a column name or a list of them", many=True), nargs="+", metavar="COL",
          required=True),
    Param("codes", "--codes", "code columns (0/1 or counts; > 0 means present), at least 2",
          Names("a column name or a list of them", many=True), nargs="+", metavar="COL",
          required=True),
    Param("window", "--window", "window length in lines, the line itself included, or "
                                "{none!r} for the whole conversation so far (default: {default})",
          Interval(int, 1, most=INT32_MAX), default=4, none="all", metavar="N"),
    # The models are the accumulation registry's: the layers above pass them in.
    Param("model", "--model", "accumulation model (default: {default})", Options(),
          default="window"),
    Param("alpha", "--alpha", "smoothing factor of the ema model, in {range} (default: {default})",
          Interval(float, 0, 1, closed="right"), default=0.1),
    Param("weighted", "--weighted", "pooled model: weight later lines of the window more", FLAG,
          default=False),
    Param("directed", "--directed", "directed networks (window model): a line's codes respond "
                                    "to the codes of its window, each connection named 'A → B'",
          FLAG, default=False),
    Param("dims", "--dims", "dimensions of the projection, 2 or more (default: {default})",
          Interval(int, 1), default=2, metavar="K"),
    Param("compare", "--compare",
          "--compare COL A B: compare groups A and B of unit attribute COL and make d1 the "
          "direction from A's mean network to B's; --compare COL alone: every group of COL (an "
          "omnibus test and every pair; the first k - 1 dimensions span the differences between "
          "the group means)",
          Names("[column] or [column, a, b]", many=True), nargs="+", metavar=("COL", "A B"),
          aliases=("by", "rotation", "a", "b"),
          forms={1: ("COL alone", "[column]"), 3: ("COL A B", "[column, a, b]")}),
    Param("groups", "--groups", "with --compare COL: only these groups of COL",
          Names("a list of groups", many=True), nargs="+", metavar="G"),
    Param("cluster", "--cluster",
          "with --compare: COL is constant within the clusters the groups were given to (a "
          "team): permutations relabel whole clusters and a mixed model with a random intercept "
          "per cluster is added; with --time: the group means per step are means of the cluster "
          "means", Names("a column name"), metavar="COL"),
    Param("pair", "--pair",
          "with --compare COL A B: units of A and B matched by COL (the same student before "
          "and after): paired t and signed-rank tests, and where d1 is built from A and B a "
          "sign-flip permutation test; with --cluster, pairs nested in clusters flipped together",
          Names("a column name"), metavar="COL"),
    Param("rotate_by", "--rotate-by", "rotation: the first dimensions are the regression slopes "
                                      "of the networks on these unit attributes",
          Names("a column name or a list of them", many=True), nargs="+", metavar="COL"),
    Param("covariates", "--covariates",
          "regress every dimension on the compared column and these unit attributes (a mixed "
          "model with --cluster)", Names("a column name or a list of them", many=True),
          nargs="+", metavar="COL", aliases=("formula",)),
    Param("sensitivity", "--sensitivity",
          "refit the model at these window lengths too ('all': the whole conversation) and "
          "run the comparison again at each: a table, a figure and a sentence on where the "
          "result holds", Names("window lengths such as 1 2 4 8 all", many=True), nargs="+",
          metavar="N"),
    Param("time", "--time", "column of time steps (session, week): adds group trajectories",
          Names("a column name"), metavar="COL"),
    Param("permutations", "--permutations",
          "with --compare: relabellings of the permutation test (p_perm), which is the valid "
          "test where the dimensions are built from the compared groups or the groups were "
          "given per cluster: every distinct relabelling when there are no more than N, else N "
          "at random (default: 1999 where the design needs the test, none elsewhere; 0: none)",
          Interval(int, 0), metavar="N"),
    Param("seed", "--seed", "seed of the permutations, {accepted} (default: one is drawn and "
                            "written in the report)", Seed(int, 0), metavar="N"),
    Param("workers", "--workers", "run on a local Dask cluster of N worker processes",
          Interval(int, 1), metavar="N"),
    Param("scheduler", "--scheduler", "run on a running Dask cluster, e.g. tcp://host:8786",
          Text("an address like tcp://host:8786", ADDRESS.match), metavar="ADDRESS"),
    Param("text", "--text", "column of what was said, shown with the lines behind each "
                            "connection in report.html (default: each line's non-code columns)",
          Names("a column name"), metavar="COL"),
    Param("line_id", "--line-id", "column of each line's own id, shown with the lines in "
                                  "report.html and the excerpts (default: its row number, "
                                  "from 0)", Names("a column name"), metavar="COL"),
    Param("excerpts", "--excerpts", "write excerpts/*.csv: up to N of the lines behind the "
                                    "strongest connection of each dimension, per compared "
                                    "group (or for the unit at each end of the dimension)",
          Interval(int, 1), metavar="N"),
    Param("out", "--out", "output folder (default: {default})", default="lumo-output",
          metavar="DIR"),
    Param("config", "--config", "run again what an earlier run's lumo-config.json records "
                                "(FILE and every option; options given here change it)",
          Text("a lumo-config.json file"), metavar="FILE"),
    Param("sep", "--sep", "column separator of a CSV file (default: ',', or ';', tab or '|' "
                          "when the header shows it)", Text("a column separator"),
          metavar="CHAR"),
    Param("encoding", "--encoding", "text encoding of a CSV file (default: UTF-8, else Latin-1)",
          Text("a text encoding such as utf-8 or latin-1", _is_encoding), metavar="NAME"),
    Param("format", "--format", "figure formats, one or more of {choices} (default: {default})",
          Options("png", "svg", "pdf"), default=("png",), nargs="+", metavar="FMT",
          group="figures"),
    Param("dpi", "--dpi", "resolution of PNG figures (default: {default})", Interval(int, 1),
          default=300, metavar="N", group="figures"),
    Param("plot_dims", "--plot-dims", "the two dimensions the figures show (default: {default})",
          Names("two dimensions such as ('d1', 'd2')", many=True), default=("d1", "d2"),
          nargs=2, metavar=("DX", "DY"), group="figures", aliases=("dims",)),
    Param("by", "--by", "colour the points by unit attribute COL (at most 8 groups) without "
                        "comparing; default: the --compare column", Names("a column name"),
          metavar="COL", group="figures"),
    Param("labels", "--labels",
          "write each unit's name beside its point (at most {max_labels} units)", FLAG,
          default=False, group="figures"),
    Param("min_share", "--min-share",
          "network figures: leave out connections weaker than F × the strongest, F in {range} "
          "(default: all up to 12 codes, else the strongest ~3 per code); the figure says how "
          "many", Interval(float, 0, 1, closed="left"), metavar="F", group="figures"),
    Param("quiet", "--quiet", "do not print the report", FLAG, default=False),
    Param("verbose", "--verbose", "with --workers or --scheduler: show Dask's own log lines",
          FLAG, default=False),
])


#: Which parameters go together, checked in this order (the first broken one is said).
RELATIONS: tuple = (
    Count("compare", ("name more groups with --compare COL --groups A B C",
                      "name more groups with groups=")),
    Needs("permutations", ("compare",)),
    Needs("groups", ("compare",), count=1),
    Needs("pair", ("compare",), count=3),
    Needs("cluster", ("compare", "time")),
    # Python takes a Dask client instead.
    Excludes("workers", "scheduler", cli_only=True),
)
