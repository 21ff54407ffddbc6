"""The ``lumo`` command line: ``lumo analyze FILE …`` writes networks, points,
node positions, statistics, figures and a report to one folder."""
from __future__ import annotations

import argparse
import contextlib
import os
import shlex
import shutil
import sys
import tempfile
from typing import Optional, Sequence

EXIT_USAGE = 2


class InputError(Exception):
    """A problem with the user's input: reported on one line, exit status 2."""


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
    parser = argparse.ArgumentParser(
        prog="lumo",
        description="ZORVA network models of coded discourse: from a coded-lines file to "
                    "networks, a projected model, statistics, figures and a report.")
    from . import __version__
    parser.add_argument("--version", action="version", version=f"lumo {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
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
    a.add_argument("--model", choices=["window", "pooled", "ema"], default="window",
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
    args = parser.parse_args(argv)
    try:
        if args.command == "analyze":
            return analyze(args, argv)
    except InputError as e:
        print(f"lumo: error: {e}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print("lumo: interrupted", file=sys.stderr)
        return 130
    return 0


def _input_errors():
    import pandas as pd
    return (ValueError, FileNotFoundError, IsADirectoryError, PermissionError,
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
        import logging
        import warnings
        # The scheduler runs in this process: keep its routine notices (a taken
        # dashboard port, every shuffle started and stopped) off the terminal.
        logging.getLogger("distributed.shuffle").setLevel(logging.ERROR)
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="Port .* is already in use")
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                   processes=True, dashboard_address=None)
        with cluster, Client(cluster) as client:
            yield client


def analyze(args, argv=None) -> int:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from . import plot
    from .accumulation import accumulate
    from .data import _is_dask, read_coded
    from .model import Model
    from .report import write_report
    from .stats import nesting

    if args.permutations and not args.compare:
        raise InputError("--permutations needs --compare COL A B")
    errors = _input_errors()
    with _cluster(args) as client:
        try:
            data = read_coded(args.file)
            acc = accumulate(data, units=args.units, conversation=args.conversation,
                             codes=args.codes, window=args.window, model=args.model,
                             alpha=args.alpha, weighted=args.weighted)
            rotation = tuple(args.compare) if args.compare else "svd"
            model = Model(acc, dims=args.dims, rotation=rotation)
            nest = nesting(data, args.codes)
            by = None
            compare = intervals = traj = None
            if args.compare:
                by, a, b = model.rotation
                compare = model.compare(by, a, b, permutations=args.permutations,
                                        seed=args.seed, client=client)
                intervals = model.intervals(by)
            if args.time:
                traj = model.trajectories(args.time, by)
            n_conv = _count_conversations(data, args.conversation)
        except errors as e:
            raise InputError(str(e).splitlines()[0] if str(e) else type(e).__name__) from None

    out = os.path.abspath(args.out)
    parent = os.path.dirname(out)
    try:
        os.makedirs(parent, exist_ok=True)
        tmp = tempfile.mkdtemp(prefix=".lumo-", dir=parent)
    except OSError as e:
        raise InputError(f"cannot write to {args.out}: {e.strerror}") from None
    try:
        files = []

        def keep(name):
            files.append(name)
            return os.path.join(tmp, name)

        acc.networks.reset_index().to_csv(keep("networks.csv"), index=False)
        model.points.reset_index().to_csv(keep("points.csv"), index=False)
        model.node_positions.reset_index().to_csv(keep("nodes.csv"), index=False)
        if compare is not None:
            compare.to_csv(keep("stats.csv"), index=False)
        os.makedirs(os.path.join(tmp, "figures"))
        fig, ax = plt.subplots(figsize=(7, 6), constrained_layout=True)
        plot.points(model, by=by, ax=ax)
        fig.savefig(keep("figures/points.png"), dpi=130)
        plt.close(fig)
        fig, ax = plt.subplots(figsize=(7, 6), constrained_layout=True)
        if args.compare:
            plot.network(model, difference=model.rotation, ax=ax)
            fig.savefig(keep("figures/difference.png"), dpi=130)
        else:
            plot.network(model, ax=ax)
            fig.savefig(keep("figures/network.png"), dpi=130)
        plt.close(fig)
        if traj is not None:
            fig, ax = plt.subplots(figsize=(7, 6), constrained_layout=True)
            plot.trajectories(model, result=traj, ax=ax)
            fig.savefig(keep("figures/trajectories.png"), dpi=130)
            plt.close(fig)
        command = "lumo " + " ".join(shlex.quote(a) for a in
                                     (argv if argv is not None else sys.argv[1:]))
        files.append("report.md")
        write_report(os.path.join(tmp, "report.md"), command=command,
                     source=os.path.basename(args.file), acc=acc, model=model, nest=nest,
                     n_conversations=n_conv, compare=compare,
                     compare_spec=model.rotation if args.compare else None,
                     intervals=intervals, traj=traj, files=files)
        os.makedirs(out, exist_ok=True)
        os.makedirs(os.path.join(out, "figures"), exist_ok=True)
        for name in files:
            os.replace(os.path.join(tmp, name), os.path.join(out, name))
    except OSError as e:
        raise InputError(f"cannot write to {args.out}: {e.strerror or e}") from None
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if not args.quiet:
        with open(os.path.join(out, "report.md"), encoding="utf-8") as fh:
            sys.stdout.write(fh.read())
        print(f"\nWritten to {args.out}/: " + ", ".join(files))
    return 0


def _count_conversations(data, columns) -> int:
    from .data import _is_dask
    if _is_dask(data):
        return int(data[list(columns)].drop_duplicates().shape[0].compute())
    return int(data[list(columns)].drop_duplicates().shape[0])


if __name__ == "__main__":
    sys.exit(main())
