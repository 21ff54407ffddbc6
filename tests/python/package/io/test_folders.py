"""Outputs are replaced whole or not at all: injected failures, real kills,
folders lumo did not write, and the input never overwritten."""
import os
import signal
import subprocess
import sys
import time

import pytest

import lumo
from lumo.io import folders as outputs
from sample import CODES, SAMPLE

ARGS = ["analyze", str(SAMPLE), "--units", "class", "student", "--conversation", "conversation",
        "--codes", *CODES, "--quiet"]


def run(args, cwd):
    return subprocess.run([sys.executable, "-P", "-m", "lumo.cli", *args], capture_output=True,
                          text=True, cwd=cwd, timeout=300)


def complete(folder, kind):
    """The folder is one whole lumo output: its manifest lists exactly its files, all intact."""
    manifest = outputs.read_manifest(str(folder), kind)
    outputs.verify_files(str(folder), manifest)
    present = {os.path.relpath(os.path.join(r, n), folder).replace(os.sep, "/")
               for r, _, names in os.walk(folder) for n in names} - {outputs.MANIFEST}
    assert present == set(manifest["files"])
    return manifest


def test_a_second_run_replaces_the_whole_folder(tmp_path):
    out = tmp_path / "out"
    assert run(ARGS + ["--compare", "class", "Class A", "Class B", "--out", str(out)],
               tmp_path).returncode == 0
    assert (out / "stats.csv").exists()
    res = run(ARGS + ["--out", str(out)], tmp_path)
    assert res.returncode == 0, res.stderr
    files = complete(out, "analysis")["files"]
    assert "stats.csv" not in files and not (out / "stats.csv").exists()
    assert "figures/difference.png" not in files
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]      # nothing left beside it
    mask = os.umask(0)
    os.umask(mask)
    assert (out.stat().st_mode & 0o777) == 0o777 & ~mask                # a plain folder


@pytest.mark.parametrize("setup, out, message", [
    (lambda d: (d / "mine").mkdir() or (d / "mine" / "thesis.docx").write_text("x"), "mine",
     "holds files lumo did not write"),
    (lambda d: None, "", "an output folder is needed"),
    (lambda d: None, ".", "is the current folder or holds it"),
])
def test_folders_lumo_did_not_write_are_refused_before_any_work(tmp_path, setup, out, message):
    work = tmp_path / "work"
    work.mkdir()
    (work / "keep.txt").write_text("mine")
    setup(work)
    before = sorted(os.walk(work))
    res = run(ARGS + ["--out", out], work)
    assert res.returncode == 2 and res.stderr.startswith("lumo: error: --out: ")
    assert message in res.stderr and res.stderr.count("\n") == 1
    assert sorted(os.walk(work)) == before


def test_the_input_is_never_overwritten(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    source = data / "lines.csv"
    source.write_bytes(SAMPLE.read_bytes())
    args = [a if a != str(SAMPLE) else str(source) for a in ARGS]
    res = run(args + ["--out", str(data)], tmp_path)
    assert res.returncode == 2 and "--out:" in res.stderr
    assert source.read_bytes() == SAMPLE.read_bytes()
    # Not even inside a folder lumo wrote.
    out = tmp_path / "out"
    assert run(args + ["--out", str(out)], tmp_path).returncode == 0
    inside = out / "lines.csv"
    os.replace(source, inside)
    res = run([a if a != str(source) else str(inside) for a in args] + ["--out", str(out)],
              tmp_path)
    assert res.returncode == 2 and "holds the input file" in res.stderr
    assert inside.exists()


def _lumo_folder(path, files=("points.csv", "figures/points.png")):
    with outputs.replace_folder(str(path), "analysis") as folder:
        for rel in files:
            os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
            open(os.path.join(folder, rel), "w").write(rel)


def _grow(rel):
    def change(out):
        with open(out / rel, "a") as fh:
            fh.write(" and my notes")
    return change


# What a user may have put into (or changed in) an output folder: never replaced.
USERS_OWN = [
    ("a note beside the tables", lambda out: (out / "notes.txt").write_text("mine"),
     "notes.txt"),
    ("a folder of data", lambda out: (out / "mydata").mkdir()
     or (out / "mydata" / "coded.csv").write_text("x"), "mydata/"),
    ("a file in a lumo subfolder", lambda out: (out / "figures" / "mine.png").write_text("x"),
     "figures/mine.png"),
    ("an empty folder", lambda out: (out / "later").mkdir(), "later/"),
    ("a listed file edited", _grow("points.csv"), "points.csv"),
    ("a link to elsewhere", lambda out: os.symlink("/etc", out / "etc"), "etc"),
    ("a listed file turned into a link", lambda out: (out / "points.csv").unlink()
     or os.symlink("/etc/hostname", out / "points.csv"), "points.csv"),
    ("no manifest", lambda out: (out / outputs.MANIFEST).unlink(), "points.csv"),
]


@pytest.mark.parametrize("what, add, named", USERS_OWN, ids=[c[0] for c in USERS_OWN])
def test_a_lumo_folder_holding_anything_else_is_refused(tmp_path, what, add, named):
    out = tmp_path / "out"
    _lumo_folder(out)
    add(out)
    before = sorted(os.walk(out))
    with pytest.raises(ValueError, match="holds files lumo did not write") as caught:
        outputs.check_target(str(out), "analysis", "--out")
    assert named in str(caught.value)
    assert sorted(os.walk(out)) == before


def test_a_folder_lumo_wrote_is_replaceable(tmp_path):
    _lumo_folder(tmp_path / "out")
    assert outputs.check_target(str(tmp_path / "out"), "analysis", "--out") == \
        str(tmp_path / "out")
    assert outputs.unlisted(str(tmp_path / "out")) == []


def test_links_and_the_current_folder_are_refused(tmp_path, monkeypatch):
    _lumo_folder(tmp_path / "out")
    os.symlink(tmp_path / "out", tmp_path / "link")
    (tmp_path / "out" / "figures").mkdir(exist_ok=True)
    cases = [(str(tmp_path / "link"), "is a symbolic link"),
             (".", "is the current folder or holds it"),
             (str(tmp_path), "is the current folder or holds it")]
    monkeypatch.chdir(tmp_path / "out" / "figures")
    for target, message in cases:
        with pytest.raises(ValueError, match=message):
            outputs.check_target(target, "analysis", "--out")


def test_files_added_while_lumo_writes_stay_and_nothing_is_replaced(tmp_path):
    out = tmp_path / "out"
    _lumo_folder(out)
    before = complete(out, "analysis")
    with pytest.raises(outputs.TargetRefused, match="notes.txt"):
        with outputs.replace_folder(str(out), "analysis") as folder:
            open(os.path.join(folder, "points.csv"), "w").write("new")
            (out / "notes.txt").write_text("written meanwhile")
    assert (out / "notes.txt").read_text() == "written meanwhile"
    (out / "notes.txt").unlink()
    assert complete(out, "analysis") == before
    assert sorted(os.listdir(tmp_path)) == ["out"]


def test_a_replaced_folder_loses_only_what_lumo_wrote(tmp_path):
    # Added in the moment between the last check and the swap: kept, and said.
    old = tmp_path / "old"
    _lumo_folder(old)
    (old / "figures" / "mine.txt").write_text("x")
    with pytest.warns(RuntimeWarning, match="still holds files lumo did not write"):
        outputs._remove_written(str(old))
    assert sorted(str(p.relative_to(old)) for p in old.rglob("*")) == \
        ["figures", "figures/mine.txt"]


def test_a_user_folder_and_linked_inputs_refuse_the_run_before_any_work(tmp_path):
    out = tmp_path / "out"
    assert run(ARGS + ["--out", str(out)], tmp_path).returncode == 0
    (out / "mydata").mkdir()
    (out / "mydata" / "coded.csv").write_bytes(SAMPLE.read_bytes())
    before = sorted(os.walk(out))
    res = run(ARGS + ["--out", str(out)], tmp_path)
    assert res.returncode == 2 and "holds files lumo did not write (mydata/)" in res.stderr
    # The input reached through a link into the output folder.
    os.symlink(out / "mydata", tmp_path / "elsewhere")
    linked = str(tmp_path / "elsewhere" / "coded.csv")
    res = run([a if a != str(SAMPLE) else linked for a in ARGS] + ["--out", str(out)], tmp_path)
    assert res.returncode == 2 and "holds the input file" in res.stderr
    assert sorted(os.walk(out)) == before
    os.symlink(out, tmp_path / "link")
    res = run(ARGS + ["--out", str(tmp_path / "link")], tmp_path)
    assert res.returncode == 2 and "is a symbolic link" in res.stderr


@pytest.mark.parametrize("fail_at", range(4))
def test_a_failure_while_writing_leaves_the_previous_folder(tmp_path, monkeypatch, fail_at):
    target = str(tmp_path / "out")
    with outputs.replace_folder(target, "analysis") as folder:
        open(os.path.join(folder, "old.txt"), "w").write("old")
    calls = {"n": 0}
    real_fsync = os.fsync

    def flaky(fd):
        calls["n"] += 1
        if calls["n"] > fail_at:
            raise OSError(5, "injected")
        return real_fsync(fd)

    monkeypatch.setattr(os, "fsync", flaky)
    with pytest.raises(OSError, match="injected"):
        with outputs.replace_folder(target, "analysis") as folder:
            for name in ("a.txt", "b.txt", "c.txt"):
                open(os.path.join(folder, name), "w").write("new")
    monkeypatch.undo()
    assert complete(target, "analysis")["files"].keys() == {"old.txt"}
    assert sorted(os.listdir(tmp_path)) == ["out"]


def test_files_settled_early_are_listed_as_they_end_up(tmp_path):
    # Flushed and summed while other files are still being written; one is written
    # again afterwards (another size): the manifest has its final bytes.
    target = tmp_path / "out"
    with outputs.replace_folder(str(target), "analysis") as folder:
        kept, rewritten = (os.path.join(folder, name) for name in ("kept.txt", "again.txt"))
        for path in (kept, rewritten):
            open(path, "w").write("first")
        noted = folder.settle([kept, rewritten])
        assert set(noted) == {kept, rewritten} and folder.settled == noted
        open(rewritten, "w").write("second, longer")
    files = complete(target, "analysis")["files"]
    assert files["again.txt"]["size"] == len("second, longer")
    assert files["kept.txt"]["sha256"] == noted[kept][2]


FAILING_FIGURE = r"""
import sys
import lumo.plot
from lumo.cli import command as cli
def broken(*args, **kwargs):
    raise ZeroDivisionError("injected in the network figure")
lumo.plot.figures.network = broken              # forked children draw with it too
sys.exit(cli.main(sys.argv[1:]))
"""


def test_a_figure_failing_in_a_child_leaves_the_previous_folder(tmp_path):
    # The figures are drawn by a child process: the network figure's error reaches
    # the command, and the folder of the run before stays whole.
    args = ARGS + ["--compare", "class", "Class A", "Class B", "--out", str(tmp_path / "out")]
    assert run(args, tmp_path).returncode == 0
    before = complete(tmp_path / "out", "analysis")
    res = subprocess.run([sys.executable, "-P", "-c", FAILING_FIGURE, *args],
                         capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert res.returncode != 0 and "injected in the network figure" in res.stderr
    assert complete(tmp_path / "out", "analysis") == before
    assert sorted(os.listdir(tmp_path)) == ["out"]


KILLER = r"""
import sys
from lumo.cli import command as cli
args = sys.argv[1:]
i = 0
while True:
    extra = ["--compare", "class", "Class A", "Class B"] if i % 2 else ["--dims", "3"]
    cli.main(args + extra)
    print("done", flush=True)
    i += 1
"""


def test_a_killed_analysis_leaves_one_whole_output(tmp_path):
    out = tmp_path / "out"
    script = tmp_path / "loop.py"
    script.write_text(KILLER)
    rng = __import__("random").Random(4)
    for trial in range(4):
        proc = subprocess.Popen([sys.executable, "-P", str(script), *ARGS, "--out", str(out)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=tmp_path)
        proc.stdout.readline()                      # one whole run first
        time.sleep(rng.uniform(0.0, 1.5))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        manifest = complete(out, "analysis")
        has_stats = "stats.csv" in manifest["files"]
        assert has_stats == ("--compare" in manifest["command"])
    # What the killed runs were building is removed by the next run.
    res = run(ARGS + ["--out", str(out)], tmp_path)
    assert res.returncode == 0, res.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["loop.py", "out"]


def test_only_the_scratch_folders_of_dead_runs_are_removed(tmp_path):
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    here, me = outputs.owner(), f"{os.getpid()}@{outputs.started(os.getpid())}"
    host = here.split("@")[0]
    leftovers = {
        f".out.lumo-{host}@{gone.pid}@123-abc": False,            # its run is over
        f".out.lumo-{host}@{gone.pid}@123-abc.old": False,        # a previous output set aside
        f".out.lumo-{host}@{os.getpid()}@1-abc": False,           # pid reused by another process
        f".out.lumo-{host}@{me}-abc": True,                       # a live run (this one)
        f".out.lumo-another-host@{gone.pid}@123-abc": True,       # maybe alive elsewhere
        ".out.lumo-k3j4_x": True,                                 # no owner named
        f".other.lumo-{host}@{gone.pid}@123-abc": True,           # another output's
    }
    for name in leftovers:
        (tmp_path / name).mkdir()
        (tmp_path / name / "points.csv").write_text("x")
    # With no output at the target, a dead run's whole output may be the only one left.
    whole = f".out.lumo-{host}@{gone.pid}@123-def"
    (tmp_path / whole).mkdir()
    (tmp_path / whole / outputs.MANIFEST).write_text("{}")
    leftovers[whole] = True
    with outputs.replace_folder(str(tmp_path / "out"), "analysis") as folder:
        assert os.path.basename(folder).startswith(f".out.lumo-{here}-")
    kept = {p.name for p in tmp_path.iterdir()} - {"out"}
    assert kept == {name for name, stays in leftovers.items() if stays}


SAVER = r"""
import sys
import lumo
data = lumo.read_coded(sys.argv[2])
codes = sys.argv[3:]
acc = lumo.accumulate(data, units=["class", "student"], conversation="conversation", codes=codes)
models = [lumo.Model(acc, dims=2), lumo.Model(acc, dims=3, rotation=("class", "Class A", "Class B"))]
i = 0
while True:
    models[i % 2].save(sys.argv[1])
    if i == 1:
        print("saved", flush=True)
    i += 1
"""


def test_a_killed_save_leaves_a_model_that_loads(tmp_path):
    target = tmp_path / "model"
    script = tmp_path / "save.py"
    script.write_text(SAVER)
    rng = __import__("random").Random(9)
    for trial in range(4):
        proc = subprocess.Popen([sys.executable, "-P", str(script), str(target), str(SAMPLE),
                                 *CODES], stdout=subprocess.PIPE, cwd=tmp_path)
        proc.stdout.readline()
        time.sleep(rng.uniform(0.0, 0.5))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        model = lumo.load(target)                   # verified: one whole model, old or new
        assert model.dims in (2, 3)
        assert (model.dims == 3) == (model.rotation != lumo.SVDRotation())
