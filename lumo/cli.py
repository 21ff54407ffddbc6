"""The ``lumo`` command line: ``lumo analyze FILE …`` writes networks, points,
node positions, statistics, figures and a report to one folder."""
from __future__ import annotations

import argparse
import contextlib
import logging
import os
import re
import shlex
import sys
import warnings
from typing import Optional, Sequence

import pandas as pd

from . import plot
from ._version import __version__
from .analysis import run_analysis
from .engine import MODELS
from .outputs import check_target, replace_folder
from .report import render_report

EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

# Where an argument of the Python interface comes from on the command line.
OPTION_OF = {"units": "--units", "conversation": "--conversation", "codes": "--codes",
             "window": "--window", "model": "--model", "alpha": "--alpha",
             "weighted": "--weighted", "dims": "--dims", "by": "--compare",
             "rotation": "--compare", "a": "--compare", "b": "--compare", "time": "--time",
             "permutations": "--permutations", "seed": "--seed", "data": "FILE"}


class InputError(Exception):
    """A problem with the user's input: reported on one line, exit status 2."""


class Parser(argparse.ArgumentParser):
    """argparse with its errors on one line: ``lumo: error: --window: …``."""

    def error(self, message):
        message = re.sub(r"^argument ([^:]+): ", r"\1: ", message)
        sys.stderr.write(f"lumo: error: {message}\n")
        sys.exit(EXIT_USAGE)


def as_option(message: str) -> str:
    """A library message with the argument it names turned into the user's option."""
    head, sep, rest = message.partition(": ")
    if sep and head in OPTION_OF:
        return f"{OPTION_OF[head]}: {rest}"
    return message


def _whole(text: str, least: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"expected a whole number ≥ {least}, got {value}")
    return value


def _window(text: str):
    if text.strip().lower() == "all":
        return None
    try:
        return _whole(text, 1)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(
            f"expected a whole number ≥ 1 or 'all', got {text!r}") from None


def _positive(text: str) -> int:
    return _whole(text, 1)


def _count(text: str) -> int:
    return _whole(text, 0)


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
                    "(with --compare), figures/*.png and report.md to the output folder.",
        epilog="FILE comes first (the column lists take every word up to the next option). "
               "Example: lumo analyze examples/sample_discourse.csv --units class student "
               "--conversation conversation --codes Question Hypothesis Data Graph Evidence "
               "Claim Agreement Challenge Revision Summary --compare class 'Class A' 'Class B' "
               "--time session")
    a.add_argument("file", metavar="FILE",
                   help="coded lines: a .csv, .tsv or .parquet file, or a quoted glob "
                        "(\"logs/*.parquet\") read with Dask")
    a.add_argument("--units", nargs="+", required=True, metavar="COL",
                   help="column(s) identifying a unit, e.g. team speaker")
    a.add_argument("--conversation", nargs="+", required=True, metavar="COL",
                   help="column(s) identifying a conversation; windows stay inside one")
    a.add_argument("--codes", nargs="+", required=True, metavar="COL",
                   help="code columns (0/1 or counts; > 0 means present), at least 2")
    a.add_argument("--window", type=_window, default=4, metavar="N",
                   help="window length in lines, the line itself included, or 'all' for the "
                        "whole conversation so far (default: 4)")
    a.add_argument("--model", choices=list(MODELS), default="window",
                   help="accumulation model (default: window)")
    a.add_argument("--alpha", type=float, default=0.1,
                   help="smoothing factor of the ema model, in (0, 1] (default: 0.1)")
    a.add_argument("--weighted", action="store_true",
                   help="pooled model: weight later lines of the window more")
    a.add_argument("--dims", type=_positive, default=2, metavar="K",
                   help="dimensions of the projection (default: 2)")
    a.add_argument("--compare", nargs=3, metavar=("COL", "A", "B"),
                   help="compare groups A and B of unit attribute COL; also makes d1 the "
                        "direction from A's mean network to B's")
    a.add_argument("--time", metavar="COL",
                   help="column of time steps (session, week): adds group trajectories")
    a.add_argument("--permutations", type=_count, default=0, metavar="N",
                   help="with --compare: add a permutation test with N relabellings (p_perm)")
    a.add_argument("--seed", type=int, default=None, help="seed of the permutations")
    a.add_argument("--workers", type=_positive, metavar="N",
                   help="run on a local Dask cluster of N worker processes")
    a.add_argument("--scheduler", metavar="ADDRESS",
                   help="run on a running Dask cluster, e.g. tcp://host:8786")
    a.add_argument("--out", default="lumo-output", metavar="DIR",
                   help="output folder (default: lumo-output)")
    a.add_argument("--quiet", action="store_true", help="do not print the report")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        if args.command == "analyze":
            return analyze(args, argv)
    except InputError as e:
        print(f"lumo: error: {e}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print("lumo: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    return 0


def _input_errors():
    return (ValueError, TypeError, FileNotFoundError, IsADirectoryError, PermissionError,
            pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError)


@contextlib.contextmanager
def _cluster(args):
    if args.workers and args.scheduler:
        raise InputError("give --workers or --scheduler, not both")
    if not (args.workers or args.scheduler):
        yield None
        return
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise InputError("--workers and --scheduler need Dask: pip install 'dask[dataframe]' "
                         "distributed") from None
    if args.scheduler:
        try:
            client = Client(args.scheduler, timeout="10s")
        except (OSError, TimeoutError) as e:
            raise InputError(f"cannot reach the Dask scheduler at {args.scheduler}: {e}") from None
        with client:
            yield client
    else:
        # The scheduler runs in this process: keep its routine notices (a taken
        # dashboard port, every shuffle started and stopped) off the terminal.
        logging.getLogger("distributed.shuffle").setLevel(logging.ERROR)
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="Port .* is already in use")
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                   processes=True, dashboard_address=None)
        with cluster, Client(cluster) as client:
            yield client


def check_output(args) -> str:
    """The output folder, checked before any work: lumo may replace it, and it holds no input."""
    try:
        out = check_target(args.out, "analysis", "--out")
    except ValueError as e:
        raise InputError(str(e)) from None
    source = os.path.abspath(args.file)
    if source == out or source.startswith(out + os.sep):
        raise InputError(f"--out: {args.out!r} holds the input file {args.file!r}; "
                         "name another output folder")
    return out


def analyze(args, argv=None) -> int:
    if args.permutations and not args.compare:
        raise InputError("--permutations needs --compare COL A B")
    out = check_output(args)
    command = "lumo " + " ".join(shlex.quote(a) for a in
                                 (argv if argv is not None else sys.argv[1:]))
    with _cluster(args) as client:
        try:
            result = run_analysis(
                args.file, command, units=args.units, conversation=args.conversation,
                codes=args.codes, window=args.window, model=args.model, alpha=args.alpha,
                weighted=args.weighted, dims=args.dims, compare=args.compare, time=args.time,
                permutations=args.permutations, seed=args.seed, client=client)
        except _input_errors() as e:
            text = str(e).splitlines()[0] if str(e) else type(e).__name__
            raise InputError(as_option(text)) from None
    try:
        with replace_folder(out, "analysis", {"command": command}) as folder:
            files = write_outputs(result, folder)
    except OSError as e:
        raise InputError(f"--out: cannot write to {args.out}: {e.strerror or e}") from None
    if not args.quiet:
        with open(os.path.join(out, "report.md"), encoding="utf-8") as fh:
            sys.stdout.write(fh.read())
        print(f"\nWritten to {args.out}/: " + ", ".join(files))
    return 0


def write_outputs(result, folder: str) -> list:
    """Tables, figures and the report of an analysis, written into ``folder``."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    files = []

    def keep(name):
        files.append(name)
        return os.path.join(folder, name)

    model = result.model
    result.acc.networks.reset_index().to_csv(keep("networks.csv"), index=False)
    model.points.reset_index().to_csv(keep("points.csv"), index=False)
    model.node_positions.reset_index().to_csv(keep("nodes.csv"), index=False)
    if result.compare is not None:
        result.compare.reset_index().to_csv(keep("stats.csv"), index=False)
    os.makedirs(os.path.join(folder, "figures"))
    figures = [("points", lambda ax: plot.points(model, by=result.by, ax=ax))]
    if result.compare is not None:
        figures.append(("difference", lambda ax: plot.network(
            model, by=result.by, difference=result.groups, ax=ax)))
    else:
        figures.append(("network", lambda ax: plot.network(model, ax=ax)))
    if result.traj is not None:
        figures.append(("trajectories", lambda ax: plot.trajectories(model, result=result.traj,
                                                                     ax=ax)))
    for name, draw in figures:
        fig, ax = plt.subplots(figsize=(7, 6), constrained_layout=True)
        try:
            draw(ax)
            fig.savefig(keep(f"figures/{name}.png"), dpi=130)
        finally:
            plt.close(fig)
    files.append("report.md")
    with open(os.path.join(folder, "report.md"), "w", encoding="utf-8") as fh:
        fh.write(render_report(result, files))
    return files


if __name__ == "__main__":
    sys.exit(main())
