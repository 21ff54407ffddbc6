"""The ``lumo`` command line: ``lumo analyze FILE …`` writes networks, points,
node positions, statistics, figures and a report to one folder."""
from __future__ import annotations

import _thread
import argparse
import contextlib
import functools
import gc
import glob
import json
import logging
import os
import re
import shlex
import signal
import sys
import threading
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Optional, Sequence

import numpy as np
import pandas as pd

from . import child as _child
from .. import _native
from ..data import read as _data
from ..plot import figures as plot
from ..io.csv import formula_cells, write_csv
from .._version import __version__
from .._util.params import ADDRESS, PARAMETERS, RELATIONS, Flag, Interval, Options, Text
from .analysis import run_analysis, stats_table
from ..accumulation.engine import MODELS
from ..io.folders import (Folder, TargetRefused, check_target, contains, replace_folder,
                          settle)
from ..report.markdown import render_report
from ..report.methods import methods_text
from ..report.tables import journal_tables, write_journal_tables
from .exports import write_excerpts
from .record import CONFIG, config_argv, record
from ..report import html as report_html
from ..report.html import write_html
# Registers the figures' views and names each figure of an analysis.
from . import figures as _figures

EXIT_USAGE = 2
# Dimensions of the model when --dims is not given: the figures show two.
DEFAULT_DIMS = PARAMETERS["dims"].default
FIGURE_FORMATS = PARAMETERS["format"].accepts.values
EXIT_INTERRUPTED = 130

# Where an argument of the Python interface comes from on the command line: each
# parameter's own name and its aliases (``by=``, ``a=`` of model.compare: --compare).
OPTION_OF = {name: p.spelled for p in PARAMETERS.values() if p.group != "figures"
             for name in (p.name, *p.aliases)}
# The same for the figure options (the plotting functions' ``dims=`` is --plot-dims).
FIGURE_OPTION_OF = {name: p.spelled for p in PARAMETERS.values() if p.group == "figures"
                    for name in (p.name, *p.aliases)}

# Loggers kept quiet on the terminal unless --verbose.
QUIET_LOGGERS = ("distributed", "asyncio", "tornado")

class Run:
    """What one run of the command shares between its signal handler, its steps and its
    background work; made by :func:`main` and gone with the run.

    ``interrupts``: the interrupts received so far (SIGINT numbers), so that a
    library that catches the KeyboardInterrupt it raised does not make the
    run go on to write. ``written``: the output folder is in place; an
    interrupt after that has nothing left to stop (the report is being
    printed), and the run ends as the success it is. ``preloads``: imports
    running in the background.
    """

    def __init__(self):
        self.interrupts: list = []
        self.written = False
        self.preloads: list = []

    def on_interrupt(self, signum, frame):
        """The SIGINT handler of the run."""
        if self.written:
            return
        self.interrupts.append(signum)
        raise KeyboardInterrupt

    def stop_if_interrupted(self) -> None:
        """Raise KeyboardInterrupt when an interrupt came, even if something swallowed it."""
        if self.interrupts:
            raise KeyboardInterrupt


def _unraisable(info) -> None:
    """An interrupt that landed in a callback Python cannot raise from (a finalizer):
    raise it again, in the main thread's own code."""
    if info.exc_type is not None and issubclass(info.exc_type, KeyboardInterrupt):
        if threading.current_thread() is threading.main_thread():
            # Asked for from here, the handler would run inside this hook, whose
            # exceptions Python drops (and prints): asked for a moment later, from
            # a thread, it runs in the code the finalizer interrupted.
            _interrupt_main_soon()
        else:
            _thread.interrupt_main()
        return
    sys.__unraisablehook__(info)


# How long after a dropped interrupt it is raised again in the main thread.
REDELIVER_SECONDS = 0.01


def _interrupt_main_soon() -> None:
    def interrupt():
        time.sleep(REDELIVER_SECONDS)
        _thread.interrupt_main()

    try:
        threading.Thread(target=interrupt, name="lumo-interrupt", daemon=True).start()
    except RuntimeError:        # the interpreter is shutting down: nothing left to stop
        pass


def on_own_thread(fn, *args, **kwargs):
    """``fn(*args, **kwargs)`` run on a thread of its own and waited for; its exception
    is raised here.

    The native routines keep the large blocks they free for reuse, per thread
    (up to 128 MiB per thread and module); a thread that ends hands them back,
    and the C allocator's free memory goes back with them, so the memory the
    analysis worked in is not still held while the outputs are written. An
    interrupt reaches this (the main) thread while it waits: the run ends and
    the worker, a daemon, is left behind.
    """
    box: dict = {}

    def run():
        try:
            box["value"] = fn(*args, **kwargs)
        except BaseException as e:      # handed to the waiting thread, raised there
            box["error"] = e

    worker = threading.Thread(target=run, name="lumo-analysis", daemon=True)
    worker.start()
    worker.join()
    # The C allocator keeps what the thread freed in the heap it worked in: back too.
    _native.release_memory()
    if "error" in box:
        raise box.pop("error")
    return box.pop("value")


class InputError(Exception):
    """A problem with the user's input: reported on one line, exit status 2."""


class Parser(argparse.ArgumentParser):
    """argparse with its errors on one line: ``lumo: error: --window: …``, said as every
    other input error is (:func:`main` returns exit status 2, also when called from Python)."""

    def error(self, message):
        raise InputError(re.sub(r"^argument ([^:]+): ", r"\1: ", message))


def as_option(message: str) -> str:
    """A library message with the argument it names turned into the user's option."""
    head, sep, rest = message.partition(": ")
    if sep and head in OPTION_OF:
        return f"{OPTION_OF[head]}: {rest}"
    return message


def _reader(param):
    """The argparse type of a parameter: its text as the analysis takes it, or the
    parameter's own message (argparse puts the option in front)."""
    def read(text: str):
        try:
            return param.from_text(text)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None

    return read


def add_parameter(parser, param, **help_values) -> None:
    """Add one parameter of :data:`lumo._util.params.PARAMETERS` to ``parser`` (or a group):
    its option, help text, metavar, default, and the check of its text (a flag is
    ``store_true``, a parameter of a few values lists them as ``choices``)."""
    accepts = param.accepts
    kwargs: dict = dict(help=param.help_text(**help_values))
    if isinstance(accepts, Flag):
        kwargs.update(action="store_true")
    else:
        # Stored with a note that it was given: a message about a default can say it is one.
        kwargs.update(action=_Given, nargs=param.nargs, metavar=param.metavar,
                      default=list(param.default) if isinstance(param.default, tuple)
                      else param.default)
        if isinstance(accepts, Options):
            kwargs.update(choices=accepts.values)
        elif isinstance(accepts, (Interval, Text)):
            kwargs.update(type=_reader(param))
    if param.option is None:
        parser.add_argument(param.name, **kwargs)
    else:
        parser.add_argument(param.option, dest=param.name, required=param.required,
                            **kwargs)


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog="lumo",
        description="ZORVA network models of coded discourse: from a coded-lines file to "
                    "networks, a projected model, statistics, figures and a report.")
    parser.add_argument("--version", action="version", version=f"lumo {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True
    a = sub.add_parser(
        "analyze", help="accumulate, model and report one coded-discourse file",
        description="Accumulate the coded lines of FILE into one network per unit, project "
                    "the networks, and write networks.csv, points.csv, nodes.csv, stats.csv "
                    "(with --compare), figures/*.png, report.md and report.html to the output folder.",
        epilog="FILE comes first (the column lists take every word up to the next option). "
               "Example: lumo analyze examples/sample_discourse.csv --units class student "
               "--conversation conversation --codes Question Hypothesis Data Graph Evidence "
               "Claim Agreement Challenge Revision Summary --compare class 'Class A' 'Class B' "
               "--time session")
    groups = {"figures": a.add_argument_group("figures")}
    for param in PARAMETERS.values():
        if param.name == "model":
            param = param.with_choices(MODELS)      # the accumulation registry's models
        add_parameter(groups.get(param.group, a), param, max_labels=plot.MAX_LABELS)
    return parser


def _warn(message, category, filename, lineno, file=None, line=None):
    """Warnings for people: one line each, the analysis goes on."""
    # One line, all of it: a value in the message may hold a line break.
    text = " ".join(str(message).split()) if str(message).strip() else category.__name__
    print(f"lumo: warning: {as_option(text)}", file=sys.stderr)


def check_design(args) -> None:
    """The parameters given together as :data:`lumo._util.params.RELATIONS` allows (the
    study-design options: which groups are compared, and at which level); InputError
    otherwise."""
    values = {name: getattr(args, name, None) for name in PARAMETERS}
    for relation in RELATIONS:
        if relation.broken(values):
            raise InputError(relation.message(values, cli=True))


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line (``argv``, or this process's own arguments) and return its
    exit status. Everything the run changes in the process — the interrupt handler,
    how warnings and unraisable exceptions are shown, loggers and settings for Dask
    — is as it was afterwards, so the command can be called from Python."""
    with _run_settings() as run:
        return _main(argv, run)


@contextlib.contextmanager
def _run_settings():
    previous_signal = signal.getsignal(signal.SIGINT)
    previous_hooks = warnings.showwarning, sys.unraisablehook
    levels = {name: logging.getLogger(name).level for name in QUIET_LOGGERS}
    environ = {name: os.environ.get(name) for name in RUN_ENVIRON}
    run = Run()
    signal.signal(signal.SIGINT, run.on_interrupt)
    warnings.showwarning = _warn
    sys.unraisablehook = _unraisable
    try:
        yield run
    finally:
        warnings.showwarning, sys.unraisablehook = previous_hooks
        for name, level in levels.items():
            logging.getLogger(name).setLevel(level)
        for name, value in environ.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        if previous_signal is not None:
            signal.signal(signal.SIGINT, previous_signal)


# Environment settings a run makes for the Dask processes it starts.
RUN_ENVIRON = ("DASK_LOGGING__DISTRIBUTED",)


def _main(argv, run: Run) -> int:
    verbose = False
    try:
        parser = build_parser()
        args = parser.parse_args(with_config(list(sys.argv[1:] if argv is None else argv)))
        verbose = args.verbose
        if args.command == "analyze":
            return analyze(args, argv, run)
    except InputError as e:
        run.stop_if_interrupted()
        print(f"lumo: error: {e}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        # Further interrupts while the cluster shuts down change nothing.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        print("lumo: interrupted", file=sys.stderr)
        if not verbose and argv is None:
            # The command's own process (not a caller's): a cluster cut short in
            # its start-up complains again at exit; the line above is the last the
            # user reads.
            sys.stderr.flush()
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stderr.fileno())
        return EXIT_INTERRUPTED
    return 0


def with_config(argv: list) -> list:
    """``lumo analyze … --config FILE …`` as the arguments FILE records, followed by the
    other options given (which change them: the last of an option counts)."""
    at = next((i for i, a in enumerate(argv) if a == "--config" or a.startswith("--config=")),
              None)
    if at is None or not argv or argv[0] != "analyze":
        return argv
    if argv[at] == "--config":
        if at + 1 >= len(argv):
            raise InputError("--config: expected one argument")
        path, rest = argv[at + 1], argv[1:at] + argv[at + 2:]
    else:
        path, rest = argv[at].split("=", 1)[1], argv[1:at] + argv[at + 1:]
    try:
        recorded = config_argv(path)
    except ValueError as e:
        raise InputError(f"--config: {e}") from None
    # FILE first, as the command line wants it; a FILE given here replaces the recorded one.
    given = [a for a in rest if not a.startswith("-")][:1]
    if given and rest and rest[0] == given[0]:
        recorded, rest = [given[0], *recorded[1:]], rest[1:]
    return ["analyze", *recorded, *rest]


def _input_errors():
    return (ValueError, TypeError, FileNotFoundError, IsADirectoryError, PermissionError,
            pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError)


@contextlib.contextmanager
def _cluster(args, run: Run):
    if args.workers and args.scheduler:
        raise InputError("give --workers or --scheduler, not both")
    if not (args.workers or args.scheduler):
        yield None
        return
    if args.scheduler and not ADDRESS.match(args.scheduler):
        raise InputError(f"--scheduler: expected an address like tcp://host:8786, got "
                         f"{args.scheduler!r}")
    if not args.verbose:
        # Read by distributed when it is imported, here and in the worker processes.
        os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "error")
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise InputError("--workers and --scheduler need Dask: pip install 'dask[dataframe]' "
                         "distributed") from None
    if not args.verbose:
        # distributed and the event loop it runs on log their own notices and
        # shutdown noise (a taken dashboard port, every shuffle, tasks cut
        # short by an interrupt): the user sees lumo's one line instead.
        for name in QUIET_LOGGERS:
            logging.getLogger(name).setLevel(logging.CRITICAL + 1)
    if args.scheduler:
        with _closing(_connect(Client, args.scheduler), run) as client:
            yield client
    else:
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="Port .* is already in use")
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                   processes=True, dashboard_address=None)
        with _closing(cluster, run), _closing(Client(cluster), run) as client:
            yield client


# How long a scheduler has to accept the connection (Dask's own timeout), and to
# answer once connected: one that accepts and never answers is given up on then.
CONNECT_SECONDS = 10
ANSWER_SECONDS = 20


def _connect(Client, address: str):
    """A Dask client of the scheduler at ``address``, or InputError within
    :data:`ANSWER_SECONDS`."""
    scheme = address.split("://", 1)[0].lower() if "://" in address else "tcp"
    if scheme == "inproc":
        raise InputError(f"--scheduler: {address} names a scheduler inside one Python "
                         "process, which the command line cannot reach; give tcp://host:port")
    box: dict = {}

    def connect():
        try:
            box["client"] = Client(address, timeout=f"{CONNECT_SECONDS}s")
        except BaseException as e:      # raised in the waiting thread
            box["error"] = e

    worker = threading.Thread(target=connect, name="lumo-connect", daemon=True)
    worker.start()
    worker.join(ANSWER_SECONDS)
    if worker.is_alive():
        raise InputError(f"--scheduler: the Dask scheduler at {address} accepted the "
                         f"connection but did not answer within {ANSWER_SECONDS} s")
    error = box.get("error")
    if isinstance(error, TypeError) and scheme == "tls":
        raise InputError(f"--scheduler: {address} needs TLS settings (certificates) in Dask's "
                         "configuration, distributed.comm.tls; none are set") from None
    if isinstance(error, (OSError, TimeoutError, ValueError, TypeError)):
        text = str(error).splitlines()[0] if str(error) else type(error).__name__
        raise InputError(f"--scheduler: cannot reach the Dask scheduler at {address}: "
                         f"{text}") from None
    if error is not None:
        raise error
    return box["client"]


@contextlib.contextmanager
def _closing(thing, run: Run):
    """Close a Dask client or cluster; after an interrupt, whatever its closing raises."""
    try:
        yield thing
    finally:
        try:
            thing.close()
        except Exception:
            if not run.interrupts:
                raise


def check_output(args) -> str:
    """The output folder, checked before any work: lumo may replace it, and it holds no input."""
    out = os.path.abspath(args.out) if str(args.out).strip() else None
    if out is not None:
        for source in _input_files(args.file):
            if contains(out, source):
                raise InputError(f"--out: {args.out!r} holds the input file {args.file!r}; "
                                 "name another output folder")
    try:
        return check_target(args.out, "analysis", "--out")
    except ValueError as e:
        raise InputError(str(e)) from None


def _input_files(file: str) -> list:
    """The files an input names: the file itself, or those a glob matches."""
    return glob.glob(file, recursive=True) if glob.has_magic(file) else [file]


class _Given(argparse.Action):
    """Store the value and note that it was given (``<dest>_given``): a message about
    a default can then say that it is one."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        setattr(namespace, f"{self.dest}_given", True)


def spreadsheet_formulas(result) -> list:
    """The first few (column, value) cells of the output tables — unit names and
    attributes, code and connection names — that a spreadsheet would run as formulas."""
    names = pd.DataFrame({"code": [str(c) for c in result.acc.codes]})
    connections = pd.DataFrame({"connection": [str(c) for c in result.acc.networks.columns]})
    found: list = []
    for frame in (result.acc.units, names, connections):
        found += formula_cells(frame, 3 - len(found))
        if len(found) >= 3:
            break
    return found


def check_dims(args) -> None:
    """The figures show two dimensions of the model: a model of fewer cannot be drawn."""
    if args.dims < 2:
        raise InputError(f"--dims: the figures show two dimensions of the model; give 2 or "
                         f"more, got {args.dims}")
    if len(dict.fromkeys(args.codes)) == 2 and not args.directed:
        raise InputError("--codes: two codes make one connection, a model of one dimension, "
                         "and the figures show two; name 3 codes or more")


def analyze(args, argv=None, run: Optional[Run] = None) -> int:
    run = run if run is not None else Run()
    check_design(args)
    check_dims(args)
    # points.csv puts the unit columns beside d1 … dK: one of those names twice in its
    # header could not be read back.
    taken = [c for c in args.units if c in {f"d{k}" for k in range(1, args.dims + 1)}]
    if taken:
        raise InputError(f"--units: column {taken[0]!r} has the name of a dimension column of "
                         f"points.csv (d1 … d{args.dims}); rename it in the data")
    if args.time is not None and args.time in args.codes:
        raise InputError(f"--time: column {args.time!r} is a code column")
    out = check_output(args)
    # With a second core the figures are drawn by a child forked now, before any
    # thread or cluster exists: it loads matplotlib while this process reads and
    # computes, then draws while this one writes the tables and report.html.
    figures = (_child.start(_figures_into, waits=True, prepare=_load_matplotlib)
               if _child.can_fork() else None)
    try:
        return _analyze(args, argv, out, figures, run)
    finally:
        if figures is not None:
            figures.kill()              # still running only if this run failed


def _load_matplotlib() -> None:
    plot.preload().join()


def _analyze(args, argv, out: str, figures, run: Run) -> int:
    run.preloads.append(report_html.preload())
    if figures is None:
        run.preloads.append(plot.preload())
    command = "lumo " + " ".join(shlex.quote(a) for a in
                                 (argv if argv is not None else sys.argv[1:]))
    read_options = {k: v for k, v in (("sep", args.sep), ("encoding", args.encoding))
                    if v is not None}
    with _cluster(args, run) as client, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", _data.ReadNote)
        try:
            data = _data.read_coded(args.file, **read_options)
            result = on_own_thread(
                run_analysis, data, command, units=args.units, conversation=args.conversation,
                codes=args.codes, window=args.window, model=args.model, alpha=args.alpha,
                weighted=args.weighted, directed=args.directed, dims=args.dims,
                 compare=args.compare, time=args.time,
                permutations=args.permutations, seed=args.seed, client=client,
                groups=args.groups, cluster=args.cluster, pair=args.pair,
                rotate_by=args.rotate_by, covariates=args.covariates,
                sensitivity=args.sensitivity)
        except _input_errors() as e:
            run.stop_if_interrupted()
            text = str(e).splitlines()[0] if str(e) else type(e).__name__
            if text.startswith("dims: the centred networks vary along only 1 dimension"):
                # The figures need two dimensions: fewer --dims is no way out.
                text = (text.split("; give dims")[0] + "; the figures show two, so these "
                        "units cannot be drawn: more units, or units whose networks differ, "
                        "are needed")
            elif text.startswith("dims: ") and not getattr(args, "dims_given", False):
                text += f" (--dims is {DEFAULT_DIMS} when not given)"
            raise InputError(as_option(text)) from None
        result.source = args.file
        if args.text is not None:
            try:
                args.text = _data.column_name(data.columns, args.text, "text")
            except ValueError:
                raise InputError(f"--text: column {args.text!r} is not in the data") from None
        result.text = args.text
        if args.line_id is not None:
            try:
                args.line_id = _data.column_name(data.columns, args.line_id, "line_id")
            except ValueError:
                raise InputError(f"--line-id: column {args.line_id!r} is not in the "
                                 "data") from None
        result.line_id, result.excerpt_limit = args.line_id, args.excerpts
        if args.labels and len(result.model.points) > plot.MAX_LABELS:
            # Said before anything is written, not by the figures at the end.
            raise InputError(f"--labels: {len(result.model.points):,} units are too many to "
                             f"name in one figure (at most {plot.MAX_LABELS}); leave out "
                             "--labels")
    run.stop_if_interrupted()
    result.formula_cells = spreadsheet_formulas(result)
    if result.formula_cells:
        shown = ", ".join(f"{c} {v!r}" for c, v in result.formula_cells)
        print(f"lumo: warning: values that start with =, +, -, @ ({shown}) are written to the "
              "CSV files as they are; a spreadsheet would run them as formulas: import the "
              "files as text", file=sys.stderr)
    for note in caught:
        if issubclass(note.category, _data.ReadNote):
            print(f"lumo: note: {note.message}", file=sys.stderr)
        else:
            warnings.showwarning(note.message, note.category, note.filename, note.lineno)
    manifest = record(args, result, data, command)
    try:
        with replace_folder(out, "analysis", manifest) as folder:
            files = write_outputs(result, folder, figure_options(args), figures, run)
            with open(os.path.join(folder, CONFIG), "w", encoding="utf-8") as fh:
                json.dump({"written_by": "lumo", "parameters": manifest["parameters"]}, fh,
                          indent=2, ensure_ascii=False)
            files.append(CONFIG)
            # Read from this run's own folder: once swapped in, --out may already
            # hold another run's output.
            if not args.quiet:
                with open(os.path.join(folder, "report.md"), encoding="utf-8") as fh:
                    report = fh.read()
    except TargetRefused as e:
        raise InputError(f"--out: {e}") from None
    except OSError as e:
        raise InputError(f"--out: cannot write to {args.out}: {e.strerror or e}") from None
    run.written = True
    if not args.quiet:
        sys.stdout.write(report)
        print(f"\nWritten to {args.out}/: " + ", ".join(files))
    return 0


# PNG figures at zlib level 3: most of a plot is runs of one colour, which the
# fast levels pack nearly as well as the default 6 (files ~10 % larger) in 60 % of
# its time; levels 1 and 2 are no faster here, and 0 writes ten times the bytes.
PNG_COMPRESS_LEVEL = 3


def figures_of(result, options: dict, only=None):
    """Yield (name, figure) for every figure of an analysis (or those named in ``only``),
    drawn as ``options`` ask.

    A figure's problem with the options (a dimension the model lacks, a
    ``--by`` column with too many groups) is the user's: an :class:`InputError`.
    The figures are made outside pyplot: nothing to close, no backend to pick.
    Nothing here keeps a figure once it is handed over: its user decides when
    it goes.
    """
    for name, make in _figure_makers(result, options):
        if only is None or name in only:
            yield name, _made(make, options)


def _made(make, options: dict):
    """The figure ``make()`` draws on, made as :func:`figures_of` makes it."""
    import matplotlib
    # Made at the resolution of the PNG: laid out and its labels placed with the
    # text sizes the PNG has, and nothing to measure again when it is saved.
    try:
        with matplotlib.rc_context({"figure.dpi": options.get("dpi", 300)}):
            return make().figure
    except (ValueError, TypeError) as e:
        head, sep, rest = str(e).splitlines()[0].partition(": ")
        if head == "by" and not options.get("by"):
            head = "--compare"
        raise InputError(f"{FIGURE_OPTION_OF.get(head, head)}{sep}{rest}") from None


def _figure_makers(result, options: dict) -> list:
    """(name, function drawing it) for every figure of an analysis, in their order: the
    figure forms of the views that apply to it, one per group or pair where a view draws
    several (:func:`lumo.cli.figures.figure_renders`)."""
    return [(name, functools.partial(render, result, options))
            for name, render in _figures.figure_renders(result)]


def figure_names(result) -> list:
    """The names of the figures of an analysis, in the order :func:`figures_of` draws them."""
    return [name for name, _ in _figure_makers(result, {})]


def save_figures(result, options: dict, path_of, only=None, collect: bool = True,
                 free_each: bool = False) -> None:
    """Draw every figure of an analysis (or those named in ``only``) and write it in
    every format ``options`` ask.

    ``path_of(name)`` gives where the file ``figures/<name>.<format>`` goes. A
    PNG is rendered here and compressed on a second thread while the next
    figure is drawn: Pillow lets go of the interpreter while zlib works. Every
    file is written (or its error raised) before this returns. ``collect``:
    free the figures at the end; ``free_each``: free each one, and hand its
    memory back, before the next is drawn (quick where the process's other
    objects are frozen out of the collections, as in the figures' child).
    """
    from matplotlib.image import imsave

    dpi = options.get("dpi", 300)
    drawn = [name for name in figure_names(result) if only is None or name in only]
    last = drawn[-1] if drawn else None
    pending = []
    with ThreadPoolExecutor(max_workers=1) as pool:
        for name, fig in figures_of(result, options, only):
            with plot.style():
                for fmt in dict.fromkeys(options.get("format", ["png"])):
                    path = path_of(f"figures/{name}.{fmt}")
                    if fmt != "png":
                        fig.savefig(path, format=fmt)
                        continue
                    # What savefig(dpi=dpi) renders: the figure is made at that dpi.
                    fig.set_dpi(dpi)
                    fig.canvas.draw()
                    save = functools.partial(
                        imsave, path, format="png", origin="upper", dpi=dpi,
                        pil_kwargs={"compress_level": PNG_COMPRESS_LEVEL})
                    if name == last:
                        # Nothing is drawn after it: compressed here, from the canvas
                        # itself (the memoryview savefig passes), without a copy.
                        save(fig.canvas.buffer_rgba())
                    else:
                        # A copy for the thread: the next figure draws meanwhile.
                        pending.append(pool.submit(save, np.array(fig.canvas.buffer_rgba()).data))
            if free_each:
                # A figure is cyclic garbage (its artists refer to it), freed only by a
                # collection; its canvas and artists go before the next one is drawn.
                del fig
                gc.collect()
                _native.release_memory()
        for job in pending:
            job.result()
    # Freed now, before report.html needs the memory (~30 MB here).
    if collect:
        gc.collect()


def captions_text(result, options: dict, names: list) -> str:
    """``captions.md``: one caption per figure, under the figure's file name."""
    out = ["# Figure captions", ""]
    for name in names:
        out += [f"## figures/{name}", "", _figures.caption(name, result, options) or "—", ""]
    return "\n".join(out)


def figure_options(args) -> dict:
    """The figure options of a parsed command line, as :func:`write_outputs` takes them."""
    return {k: getattr(args, k) for k in ("format", "dpi", "plot_dims", "by", "labels",
                                           "min_share")}


def _figures_into(result, options: dict, folder: str) -> tuple:
    """Draw and write the figures into ``folder``: the names of the files written, and
    their entries for the manifest (:func:`lumo.io.folders.settle`: the files are on disk
    when this returns).

    Run in the figures' child, beside this run's main process, which writes the
    tables and the page meanwhile. One process draws them all, one at a time: a
    second one drawing beside it held a second set of figures and pages
    copied from the first (~40 MB more at the run's peak) to end ~0.1 s sooner.
    """
    names: list = []

    def keep(name):
        names.append(name)
        return os.path.join(folder, name)

    # A child ends without freeing what is left: nothing to collect at the end.
    save_figures(result, options, keep, collect=False, free_each=True)
    return names, settle(os.path.join(folder, name) for name in names)


def _not_drawn(result) -> tuple:
    """What the figures do not use of an analysis: the coded lines, the raw and the
    centred networks (they draw the normalized networks and the points)."""
    return result.acc.data, result.acc.networks, result.model.state.centred


def write_outputs(result, folder: str, options: Optional[dict] = None, figures=None,
                  run: Optional[Run] = None) -> list:
    """Tables, figures and the report of an analysis, written into ``folder``.

    ``options`` holds the figure options of the command line (``format``,
    ``dpi``, ``plot_dims``, ``by``, ``labels``, ``min_share``). ``figures``: a
    child process (:func:`lumo.cli.child.start` of :func:`_figures_into`) waiting
    to draw them, or None to draw them here. ``folder``: a path, or the
    :class:`lumo.io.folders.Folder` being built, which then notes the files
    flushed early for its manifest. ``run``: the command's run, whose
    interrupts discard the folder.
    """
    options = options or {}

    files = []

    def keep(name):
        files.append(name)
        return os.path.join(folder, name)

    model = result.model
    os.makedirs(os.path.join(folder, "figures"))
    # The child draws while this process writes the tables and the page; its files
    # are in before the folder is swapped in, and its error is raised here. It gets
    # only what the figures draw: the coded lines and the other networks stay here.
    if figures is not None:
        figures.send(result, options, folder, leave_out=_not_drawn(result))
    try:
        write_csv(result.acc.networks.reset_index(), keep("networks.csv"))
        write_csv(model.points.reset_index(), keep("points.csv"))
        write_csv(model.node_positions.reset_index(), keep("nodes.csv"))
        stats = stats_table(result)
        if stats is not None:
            stats.to_csv(keep("stats.csv"), index=False)
        tables = journal_tables(result)
        if tables:
            os.makedirs(os.path.join(folder, "tables"))
            for name in write_journal_tables(tables, os.path.join(folder, "tables")):
                keep(f"tables/{name}")
        if getattr(result, "excerpt_limit", None):
            write_excerpts(result, folder, result.excerpt_limit, keep,
                           getattr(result, "line_id", None))
        if figures is None:
            save_figures(result, options, keep)
            # The figures' canvases are gone; their memory goes back before the page.
            _native.release_memory()
        files.append("report.html")
        with open(os.path.join(folder, "report.html"), "w", encoding="utf-8") as fh:
            write_html(result, fh, result.text)
        if figures is not None:
            # Flushed and summed while the figures are still being drawn.
            early = settle(os.path.join(folder, name) for name in files)
            files[-1:-1], settled = figures.wait()
            if isinstance(folder, Folder):
                folder.note(early)
                folder.note(settled)
            figures = None
    finally:
        if figures is not None:
            figures.kill()
    shown = figure_names(result)
    if shown:
        files.append("captions.md")
        with open(os.path.join(folder, "captions.md"), "w", encoding="utf-8") as fh:
            fh.write(captions_text(result, options, shown))
    files.append("methods.md")
    with open(os.path.join(folder, "methods.md"), "w", encoding="utf-8") as fh:
        fh.write(methods_text(result))
    files.append("report.md")
    with open(os.path.join(folder, "report.md"), "w", encoding="utf-8") as fh:
        fh.write(render_report(result, files))
    if run is not None:
        run.stop_if_interrupted()   # the folder is then discarded, not swapped in
    return files


if __name__ == "__main__":
    sys.exit(main())
