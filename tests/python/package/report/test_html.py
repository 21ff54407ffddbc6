"""report.html: one offline file from which a researcher clicks from a point to the lines.

The browser tests drive Debian's headless Chromium through Selenium and
chromium-driver; they are skipped only when that browser cannot be found.
"""
import json
import re
import os
import shutil
import subprocess
import sys
import urllib.parse

import numpy as np
import pandas as pd
import pytest

import lumo
from lumo.cli import command as cli
from lumo.accumulation import excerpts as excerpts
from lumo.report import html as report_html
from lumo.cli.analysis import run_analysis

from sample import CODES, SAMPLE

ARGS = ["analyze", str(SAMPLE), "--units", "class", "student", "--conversation", "conversation",
        "--codes", *CODES, "--compare", "class", "Class A", "Class B", "--time", "session",
        "--quiet"]


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    out = tmp_path_factory.mktemp("report") / "out"
    assert cli.main(ARGS + ["--out", str(out)]) == 0
    return out


def page_data(path):
    text = path.read_text(encoding="utf-8")
    blob = re.search(r'<script id="lumo-data" type="application/json">(.*?)</script>', text,
                     re.S).group(1)
    return text, json.loads(blob)


def array(value):
    """An array of the page's data, decoded as the page decodes it."""
    return report_html.decode_array(value) if isinstance(value, dict) else np.asarray(value)


def page_said(lines):
    """The text shown beside each line of the page: its columns' values, joined."""
    said = lines["said"]
    codes = [array(c) for c in said["codes"]]
    return [" · ".join((f"{c}: " if said["named"] else "") + values[code[i]]
                       for c, values, code in zip(said["columns"], said["values"], codes))
            for i in range(len(codes[0]))]


def page_excerpts(data, kind):
    """{(owner, connection): (n, [(line label, [labels shown], weight, lines left out)])}
    as the page holds them: per connection, per owner, the cell's count of lines (for
    units without ``n``: their weights) and its min(n, limit) shown lines, each a slot
    and a window length, with the slots it shows when they are not its whole window."""
    cells, lines = data[kind], data["lines"]
    counts = array(cells["n"] if cells["n"] is not None else data["raw"])
    line, wlen = array(cells["line"]), array(cells["wlen"])
    weights = array(cells["weight"]) if cells["weight"] is not None else np.ones(len(line))
    labels = array(lines["label"]).tolist()
    if "shown" in cells:
        shown = cells["shown"]
        at = np.r_[0, np.cumsum(array(shown["n"]))]
        back, hidden = array(shown["back"]).tolist(), array(shown["hidden"]).tolist()
        seen = [[labels[i - d] for d in back[a:b]] for i, a, b in zip(line.tolist(), at[:-1], at[1:])]
    else:
        hidden = [0] * len(line)
        seen = [labels[i - w + 1:i + 1] for i, w in zip(line.tolist(), wlen.tolist())]
    out, j = {}, 0
    for k in range(counts.shape[1]):
        for owner in range(counts.shape[0]):
            n = int(counts[owner, k])
            if not n:
                continue
            shown_n = n if cells["limit"] is None else min(n, cells["limit"])
            out[owner, k] = (n, [(labels[i], s, x, h) for i, s, x, h in
                                 zip(line[j:j + shown_n].tolist(), seen[j:j + shown_n],
                                     weights[j:j + shown_n].tolist(), hidden[j:j + shown_n])])
            j += shown_n
    assert j == len(line)
    return out


def unit_of(data, position):
    return tuple(data["units"][position].split(" × "))


def check_unit_cells(data, acc, limit, every=1):
    """Each shown unit cell holds what acc.excerpts(unit, connection, limit=…) gives."""
    cells = page_excerpts(data, "unit_excerpts")
    weights = acc.networks.loc[[unit_of(data, u) for u in range(len(data["units"]))]]
    assert len(cells) == int((weights.to_numpy() != 0).sum())   # every edge of every unit
    for (u, k), (n, rows) in list(cells.items())[::every]:
        unit, name = unit_of(data, u), data["connections"][k]
        want, every_line = acc.excerpts(unit, name, limit=limit), acc.excerpts(unit, name)
        assert n == len(every_line)
        if acc.params["model"] in ("window", "directed"):
            assert n == acc.networks.loc[unit, name]
        assert [r[0] for r in rows] == want.index.tolist()
        assert [r[1] for r in rows] == want["window_lines"].tolist()
        assert [r[2] for r in rows] == want["weight"].tolist()


def test_the_page_holds_the_lines_acc_excerpts_gives(written, acc):
    text, data = page_data(written / "report.html")
    assert "report.html" in json.loads((written / "lumo-manifest.json").read_text())["files"]
    assert not re.search(r'<(script|link|img)[^>]+(src|href)="', text)
    assert "default-src 'none'" in text
    assert data["unit_limit"] is None
    check_unit_cells(data, acc, None, every=37)
    for (g, k), (n, rows) in list(page_excerpts(data, "group_excerpts").items())[::11]:
        want = acc.excerpts(connection=data["connections"][k], by=("class", data["groups"][g]),
                            limit=report_html.GROUP_LINES)
        assert [r[0] for r in rows] == want.index.tolist()
        assert [r[1] for r in rows] == want["window_lines"].tolist()
        assert n == acc.networks.loc[data["groups"][g], data["connections"][k]].sum()
    # Speakers are positions in one list of units, not repeated labels; the text beside a
    # line is its other columns.
    speaker = array(data["lines"]["speaker"])
    assert data["speakers"][speaker[0]] in data["units"]
    rows = data_frame = acc.data.loc[array(data["lines"]["label"])]
    assert [data["speakers"][s] for s in speaker] == [
        f"{c} × {s}" for c, s in zip(rows["class"], rows["student"])]
    others = [c for c in data_frame.columns if c not in set(acc.codes) | {"class", "student"}]
    assert page_said(data["lines"]) == [" · ".join(f"{c}: {v}" for c, v in zip(others, row))
                                        for row in rows[others].astype(str).itertuples(False)]


@pytest.mark.parametrize("budget", [500, 2_000])
def test_a_text_column_and_a_sampled_page_follow_the_stated_rule(tmp_path, monkeypatch, data,
                                                                budget):
    said = data.assign(said=[f"utterance {i}" for i in range(len(data))])
    said.to_csv(tmp_path / "said.csv", index=False)
    args = [a if a != str(SAMPLE) else str(tmp_path / "said.csv") for a in ARGS]
    monkeypatch.setattr(report_html, "UNIT_LINES_BUDGET", budget)
    # Small blocks and batches: the lines sorted and gathered in pieces, a few connections
    # counted at a time.
    monkeypatch.setattr(excerpts, "CHUNK", 997)
    monkeypatch.setattr(report_html, "BATCH_CHUNKS", 1000)
    assert cli.main(args + ["--text", "said", "--out", str(tmp_path / "out")]) == 0
    _, page = page_data(tmp_path / "out" / "report.html")
    acc = lumo.accumulate(said, units=["class", "student"], conversation="conversation",
                          codes=CODES)
    cells = int((acc.networks.to_numpy() != 0).sum())
    limit = max(1, budget // cells)
    assert page["unit_limit"] == limit
    assert f"up to {limit} line{'s' if limit > 1 else ''} per connection" in page["rule"]
    assert page_said(page["lines"]) == [f"utterance {label}"
                                        for label in array(page["lines"]["label"])]
    check_unit_cells(page, acc, limit, every=13)
    # The budget holds, but never below one line for every connection of every unit.
    assert len(array(page["unit_excerpts"]["line"])) <= max(budget, cells)


@pytest.mark.parametrize("model", ["pooled", "ema"])
def test_a_pooled_page_holds_weighted_lines_by_the_same_rule(monkeypatch, data, model):
    monkeypatch.setattr(report_html, "UNIT_LINES_BUDGET", 3_000)
    result = run_analysis(data, f"lumo analyze … --model {model}", units=["class", "student"],
                          conversation=["conversation"], codes=CODES, window=3, model=model,
                          alpha=0.1, weighted=True, dims=2, compare=["class", "Class A", "Class B"])
    page = report_html.report_data(result)
    acc = result.acc
    cells = int((acc.networks.to_numpy() != 0).sum())
    assert page["unit_limit"] == max(1, 3_000 // cells) > 1
    assert page["unit_excerpts"]["weight"] is not None
    check_unit_cells(page, acc, page["unit_limit"], every=29)


@pytest.mark.parametrize("model, weighted", [("window", False), ("pooled", True)])
def test_the_written_page_holds_report_data_and_equals_render_html(tmp_path, data, model,
                                                                   weighted):
    result = run_analysis(data, "lumo analyze …", units=["class", "student"],
                          conversation=["conversation"], codes=CODES, window=3, model=model,
                          alpha=0.1, weighted=weighted, dims=2,
                          compare=["class", "Class A", "Class B"])
    path = tmp_path / "report.html"
    with open(path, "w", encoding="utf-8") as fh:
        report_html.write_html(result, fh)
    text, shipped = page_data(path)
    want = report_html.report_data(result)
    summary = want.pop("summary")
    assert list(shipped) == list(want)
    assert shipped == want
    assert all(f"<li>{s}</li>" in text for s in summary if "<" not in s and "&" not in s)
    assert text == report_html.render_html(result)
    from plotly.offline import get_plotlyjs
    assert f"<script>{get_plotlyjs()}</script>" in text
    # What the template puts in is escaped.
    result.command = "lumo analyze '<b>a & b</b>.csv'"
    assert "<pre class=\"command\">lumo analyze &#39;&lt;b&gt;a &amp; b&lt;/b&gt;.csv&#39;</pre>" \
        in report_html.render_html(result)


# Groups picked through masks of their lines, or sorted by group like units.
@pytest.mark.parametrize("masked_groups", [8, 0])
def test_a_directed_report_holds_the_directed_lines(tmp_path, monkeypatch, masked_groups):
    monkeypatch.setattr(report_html, "MASKED_GROUPS", masked_groups)
    rng = np.random.default_rng(3)
    n = 300
    frame = pd.DataFrame({"team": rng.choice(["red", "blue"], n), "talk": np.arange(n) // 30})
    frame["who"] = frame["team"] + rng.choice(["1", "2", "3"], n)
    for code in ("Claim", "Evidence", "Question"):
        frame[code] = (rng.random(n) < 0.4).astype(int)
    result = run_analysis(frame, "lumo analyze … --directed", units=["team", "who"],
                          conversation=["talk"], codes=["Claim", "Evidence", "Question"],
                          window=4, model="window", alpha=0.1, weighted=False, dims=2,
                          directed=True, compare=["team", "blue", "red"])
    (tmp_path / "report.html").write_text(report_html.render_html(result), encoding="utf-8")
    _, page = page_data(tmp_path / "report.html")
    acc = lumo.accumulate(frame, units=["team", "who"], conversation="talk",
                          codes=["Claim", "Evidence", "Question"], directed=True)
    assert page["directed"] is True
    assert page["connections"] == acc.connections
    codes = page["codes"]
    assert [f"{codes[r]} \u2192 {codes[c]}" for r, c in page["pairs"]] == acc.connections
    check_unit_cells(page, acc, None)
    groups = page_excerpts(page, "group_excerpts")
    assert len(groups) == 2 * len(acc.connections)
    for (g, k), (n, rows) in groups.items():
        team, name = page["groups"][g], acc.connections[k]
        want = acc.excerpts(connection=name, by=("team", team), limit=report_html.GROUP_LINES)
        assert [r[0] for r in rows] == want.index.tolist()
        assert [r[1] for r in rows] == want["window_lines"].tolist()
        assert n == acc.networks.loc[team, name].sum()


def shown_text(frame):
    """Each column of ``frame`` as the page prints it: as pandas does, a missing value
    empty."""
    return frame.astype(str).where(frame.notna().to_numpy(), "")


@pytest.fixture(scope="module")
def three_groups(tmp_path_factory, data):
    """Directed runs over three groups and time from a file with empty cells in an unused
    column (every 7th line) and in the text column (every 11th): with --text said and
    without (every other column shown)."""
    from designs import with_condition
    folder = tmp_path_factory.mktemp("three")
    frame = with_condition(data, 3)
    frame["note"] = [None if i % 7 == 0 else "ok" for i in range(len(frame))]
    frame["said"] = [None if i % 11 == 0 else f"utterance {i}" for i in range(len(frame))]
    frame.to_csv(folder / "three.csv", index=False)
    args = ["analyze", str(folder / "three.csv"), "--units", "class", "student",
            "--conversation", "conversation", "--codes", *CODES, "--compare", "condition",
            "--directed", "--time", "session", "--quiet"]
    runs = {}
    for text in (None, "said"):
        runs[text] = folder / f"out-{text}"
        assert cli.main(args + ["--out", str(runs[text])]
                        + (["--text", text] if text else [])) == 0
    coded = lumo.read_coded(folder / "three.csv")
    acc = lumo.accumulate(coded, units=["class", "student"], conversation="conversation",
                          codes=CODES, directed=True)
    return runs, acc


@pytest.mark.parametrize("text", [None, "said"])
def test_three_groups_and_empty_cells_make_a_whole_page(three_groups, text):
    runs, acc = three_groups
    _, page = page_data(runs[text] / "report.html")
    assert page["groups"] == ["c0", "c1", "c2"] and page["directed"] is True
    # No difference of two groups to draw; the k-group tests are among the tables.
    assert page["difference"] is None
    names = [t["name"] for t in page["tables"]]
    assert {"condition: every group (stats.csv)", "condition: pairs (stats.csv)"} <= set(names)
    rows = acc.data.loc[array(page["lines"]["label"])]
    columns = [text] if text else [c for c in rows.columns
                                   if c not in set(CODES) | {"class", "student"}]
    joined = [" · ".join((f"{c}: " if not text else "") + v for c, v in zip(columns, row))
              for row in shown_text(rows[columns]).itertuples(index=False)]
    assert page_said(page["lines"]) == joined
    assert any(label % 11 == 0 for label in rows.index)          # empty text is shipped
    check_unit_cells(page, acc, None, every=41)
    for (g, k), (n, shown) in list(page_excerpts(page, "group_excerpts").items())[::17]:
        want = acc.excerpts(connection=acc.connections[k], by=("condition", page["groups"][g]),
                            limit=report_html.GROUP_LINES)
        assert [r[0] for r in shown] == want.index.tolist()
        assert [r[1] for r in shown] == want["window_lines"].tolist()
    report = (runs[text] / "report.md").read_text(encoding="utf-8")
    assert "Largest differences of direction among the 3 groups of condition" in report


@pytest.mark.parametrize("column, shown", [
    (pd.Series([np.nan, 2.5]), ["", "2.5"]),
    (pd.Series([np.inf, -np.inf]), ["inf", "-inf"]),
    (pd.Series(pd.to_datetime([None, "2024-01-02"])), ["", "2024-01-02"]),
    (pd.Series([pd.NA, 3], dtype="Int64"), ["", "3"]),
    (pd.Series([pd.NA, "yes"], dtype="string"), ["", "yes"]),
    (pd.Series([None, pd.NaT], dtype=object), ["", ""]),
])
def test_empty_cells_of_an_unused_column_are_empty_text_on_the_page(tmp_path, data, column,
                                                                    shown):
    frame = data.assign(extra=column.iloc[np.arange(len(data)) % 2].set_axis(data.index))
    result = run_analysis(frame, "lumo analyze …", units=["class", "student"],
                          conversation=["conversation"], codes=CODES, window=4, model="window",
                          alpha=0.1, weighted=False, dims=2,
                          compare=["class", "Class A", "Class B"])
    result.source = str(SAMPLE)
    (tmp_path / "report.html").write_text(report_html.render_html(result), encoding="utf-8")
    _, page = page_data(tmp_path / "report.html")
    labels = array(page["lines"]["label"])
    extra = [part.split("extra: ", 1)[1].split(" · ")[0] for part in page_said(page["lines"])]
    assert extra == [shown[frame.index.get_loc(label) % 2] for label in labels]


@pytest.mark.parametrize("values, dtype", [
    ([0, 3, 255], "u1"), ([0, 256], "u2"), ([-1, 5], "i4"), ([2**31], "u4"), ([2**33], "f8"),
    ([1.0, 40.0], "u1"), ([0.5, 1.0], "f8"), ([-0.0, 1.0], "f8"), ([np.nan, 1.0], "f8"),
    ([True, False], "u1"), ([], "u1")])
def test_arrays_go_into_the_page_exactly_in_the_narrowest_type(values, dtype):
    a = np.array(values)
    shipped = report_html._typed(a).ready()
    assert shipped["dtype"] == dtype and re.fullmatch(r"[A-Za-z0-9+/=]*", shipped["b64"])
    back = report_html.decode_array(json.loads(json.dumps(shipped)))
    assert back.shape == a.shape
    np.testing.assert_array_equal(back.astype(float), a.astype(float))
    assert (np.signbit(back.astype(float)) == np.signbit(a.astype(float))).all()


@pytest.mark.parametrize("column", [
    pd.Series([3, -1, 3, 10**6, 7]), pd.Series([10**15, 2, 10**15]),
    pd.Series([1, 1.0, "1", None, 1], dtype=object),
    pd.Series([0.0, -0.0, np.nan, 2.5, 0.0, np.nan]), pd.Series(["a", None, "a", "b"]),
    pd.Series(pd.Categorical(["x", "y", "x"])), pd.Series([True, False, True]),
    pd.Series(pd.to_datetime(["2024-01-01 00:00", "2024-01-02 10:00", "2024-01-01 00:00"])),
    pd.Series([1, None, 1], dtype="Int64"),
    # Missing in every form pandas has, beside text that is empty already; infinities.
    pd.Series(["", None, np.nan, pd.NA, pd.NaT, "x"], dtype=object),
    pd.Series(pd.to_datetime([None, "2024-01-02"])), pd.Series(["a", pd.NA], dtype="string"),
    pd.Series(pd.Categorical(["x", None])), pd.Series([np.inf, -np.inf, np.nan]),
    pd.Series([np.nan, np.nan]), pd.Series([], dtype=float)])
def test_the_text_beside_a_line_prints_each_value_as_pandas_does(column):
    codes, strings = report_html._dictionary(column)
    want = [text if known else "" for text, known in zip(column.astype(str).tolist(),
                                                         column.notna().tolist())]
    assert [strings[c] for c in codes] == want
    assert all(isinstance(text, str) for text in strings)
    assert len(strings) == len(set(strings))              # each distinct text once


@pytest.mark.parametrize("longest", [1, 4, 16, 17, 60])
def test_the_shipped_lines_are_every_line_of_every_window(longest):
    rng = np.random.default_rng(longest)
    n = 300
    ends = np.r_[longest + 5, rng.integers(0, n, 80)]
    wlens = np.minimum(np.r_[longest, rng.integers(1, longest + 1, 80)], ends + 1)
    want = np.zeros(n, dtype=bool)
    for end, wlen in zip(ends, wlens):
        want[end - wlen + 1:end + 1] = True
    np.testing.assert_array_equal(report_html._windows_mask(n, ends, wlens), want)


def windows_by_definition(frame, model, window):
    """{label: [labels of its window, oldest first]} of every line: the window − 1 lines
    before it in its conversation (every earlier one without a window, and for the EMA)."""
    out, history = {}, {}
    for label, talk in frame["conversation"].items():
        earlier = history.setdefault(talk, [])
        earlier.append(label)
        out[label] = earlier[-window:] if window is not None and model != "ema" else list(earlier)
    return out


# Windows shown whole (4 lines), and long ones: a whole conversation of up to 400 lines.
@pytest.mark.parametrize("model, window", [("window", 4), ("window", None), ("pooled", 7),
                                           ("ema", 4)])
def test_the_shipped_lines_are_every_line_an_excerpt_shows(data, model, window):
    result = run_analysis(data, "lumo analyze …", units=["class", "student"],
                          conversation=["conversation"], codes=CODES, window=window,
                          model=model, alpha=0.1, weighted=False, dims=2,
                          compare=["class", "Class A", "Class B"])
    page = report_html.report_data(result)
    acc = result.acc
    windows = windows_by_definition(acc.data, model, window)
    from window_reference import shown_by_rule
    shipped, longest, carriers = set(), 0, {}
    for kind in ("unit_excerpts", "group_excerpts"):
        for j, ((owner, k), (_, rows)) in enumerate(page_excerpts(page, kind).items()):
            if k not in carriers:
                a, b = (acc.data[c] > 0 for c in np.array(CODES)[page["pairs"][k]])
                both = (a & b) if model in ("pooled", "ema") else (a | b)
                carriers[k] = set(acc.data.index[both.to_numpy()])
            for label, seen, _, hidden in rows:
                shipped.update(seen)
                longest = max(longest, len(windows[label]))
                if j % 7 == 0:             # the rule against its definition, in a sample
                    assert (seen, hidden) == shown_by_rule(windows[label],
                                                           carriers[k].__contains__)
    # The page's table holds each shown line once, in conversation order, and no other.
    labels = array(page["lines"]["label"]).tolist()
    order = acc.data.reset_index().sort_values(["conversation", "index"], kind="stable")
    assert labels == [x for x in order["index"] if x in shipped]
    assert ("shown" in page["unit_excerpts"]) == (longest > 4)


# A block of 34 lines or fewer (conversations of 400 taken in pieces), codes in batches of
# 3 (every pair of batches pooled apart), the units picked twice (past a small budget).
@pytest.mark.parametrize("model, window, weighted", [
    ("pooled", 3, False), ("pooled", None, False), ("pooled", None, True), ("ema", 4, False)])
def test_a_page_pooled_in_blocks_is_the_page_of_one_block(monkeypatch, data, model, window,
                                                          weighted):
    def page():
        result = run_analysis(data, "lumo analyze …", units=["class", "student"],
                              conversation=["conversation"], codes=CODES, window=window,
                              model=model, alpha=0.1, weighted=weighted, dims=2,
                              compare=["class", "Class A", "Class B"], seed=1)
        return report_html.report_data(result)

    monkeypatch.setattr(report_html, "UNIT_LINES_BUDGET", 2_000)
    whole = page()
    assert whole["unit_limit"] is not None
    monkeypatch.setattr(excerpts, "POOL_BYTES", 4096)
    monkeypatch.setattr(excerpts, "BATCH_BITS", len(data) * 10)
    assert page() == whole


def test_an_unknown_text_column_is_one_line_and_writes_nothing(tmp_path, capsys):
    assert cli.main(ARGS + ["--text", "utterance", "--out", str(tmp_path / "out")]) == 2
    assert capsys.readouterr().err == "lumo: error: --text: column 'utterance' is not in the data\n"
    assert not (tmp_path / "out").exists()


def test_the_command_line_loads_jinja2_on_a_thread_before_the_page(tmp_path):
    # A fresh process: importing the command line leaves Jinja2 alone; preload() imports
    # it and compiles the template on a thread, and the command starts it.
    argv = ARGS + ["--out", "out"]
    code = ("import sys, threading; from lumo.cli import command as cli; from lumo.report import html as report_html; "
            "before = 'jinja2' in sys.modules; report_html.preload().join(); "
            "loaded = 'jinja2' in sys.modules and report_html._template.cache_info().currsize; "
            "seen = []; start = threading.Thread.start; "
            "threading.Thread.start = lambda t: (seen.append(t.name), start(t))[1]; "
            f"code = cli.main({argv!r}); "
            "print(code, before, loaded, 'lumo-preload-jinja2' in seen)")
    res = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True,
                         cwd=tmp_path, timeout=300)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["0", "False", "1", "True"]


# ---------------------------------------------------------------- in the browser
def chromium():
    """(browser, driver) paths of Debian's chromium and chromium-driver, or a skip."""
    webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not (browser and driver):
        pytest.skip("headless Chromium not found: apt-get install chromium chromium-driver")
    return webdriver, browser, driver


@pytest.fixture(scope="module")
def browser():
    webdriver, binary, driver = chromium()
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,800"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    # The browser is no part of the build under test: under the sanitizer run it
    # starts without the sanitizer runtimes preloaded into this process.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS",
                                                            "UBSAN_OPTIONS")}
    with webdriver.Chrome(service=Service(driver, env=env), options=options) as chrome:
        yield chrome


def open_page(chrome, url):
    from selenium.webdriver.support.ui import WebDriverWait
    chrome.get("about:blank")
    chrome.get_log("browser"), chrome.get_log("performance")          # start afresh
    chrome.get(url)
    WebDriverWait(chrome, 60).until(
        lambda c: c.execute_script("return document.body.dataset.ready === '1'"))


def check_offline_and_quiet(chrome, url):
    """No console message of level warning or above, and no request but the file itself."""
    errors = [e for e in chrome.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
    assert not errors
    requested = {json.loads(e["message"])["message"]["params"]["request"]["url"]
                 for e in chrome.get_log("performance")
                 if '"Network.requestWillBeSent"' in e["message"]}
    assert requested == {url.split("#")[0]}


def shown_excerpts(chrome):
    """(line label, [window labels]) of every excerpt on the page."""
    return chrome.execute_script("""
        return Array.from(document.querySelectorAll('[data-excerpt]')).map((e) =>
            [e.dataset.excerpt, Array.from(e.querySelectorAll('.wline .lab')).map((l) => l.textContent)]);
    """)


def hover_text(chrome, element):
    from selenium.webdriver import ActionChains
    ActionChains(chrome).move_to_element(element).perform()
    return chrome.execute_script(
        "const h = document.querySelector('.hoverlayer .hovertext'); return h ? h.textContent : '';")


def marker(chrome, plot, trace_name, position):
    """The SVG element of one point of a named trace, to hover or click as a user does."""
    index = chrome.execute_script(
        f"return document.getElementById('{plot}').data.findIndex((t) => t.name === arguments[0]);",
        trace_name)
    return chrome.find_elements(
        "css selector", f"#{plot} .scatterlayer .trace:nth-of-type({index + 1}) .points path")[position]


def test_point_to_network_to_lines_and_back_by_link(written, browser, acc, tmp_path):
    from selenium.webdriver import ActionChains
    url = (written / "report.html").as_uri()
    open_page(browser, url)
    check_offline_and_quiet(browser, url)
    browser.save_screenshot(str(tmp_path / "page.png"))

    # Hover: the third unit of Class B shows its label, group and coordinates.
    b_units = [k for k in acc.networks.index if k[0] == "Class B"]
    point = marker(browser, "points", "Class B (n = 8)", 2)
    label = " × ".join(b_units[2])
    hover = hover_text(browser, point)
    assert label in hover and "class: Class B" in hover and "d1 = " in hover
    browser.save_screenshot(str(tmp_path / "hover.png"))

    # Click the point: its network; click an edge: exactly the lines acc.excerpts gives.
    ActionChains(browser).click(point).perform()
    assert browser.find_element("id", "network-title").text.startswith(f"Network of {label}")
    edges = browser.execute_script(
        "return document.getElementById('network').data.find((t) => t.name === 'edges').customdata;")
    position = len(edges) - 3                     # a strong edge: drawn late, on top
    name = acc.connections[edges[position]]
    edge = marker(browser, "network", "edges", position)
    assert name in hover_text(browser, edge)
    ActionChains(browser).click(edge).perform()
    want = acc.excerpts(b_units[2], name)
    got = shown_excerpts(browser)
    assert len(got) == len(want) > 0
    assert got == [[str(i), [str(j) for j in w]] for i, w in want["window_lines"].items()]
    assert f"{len(want)} lines" in browser.find_element("id", "excerpt-list").text
    browser.save_screenshot(str(tmp_path / "excerpts.png"))

    # The fragment now names the view; opened afresh, the link shows the same lines.
    link = browser.current_url
    fragment = urllib.parse.parse_qs(link.split("#", 1)[1])
    assert fragment == {"unit": [label], "connection": [name]}
    open_page(browser, link)
    check_offline_and_quiet(browser, link)
    assert shown_excerpts(browser) == got
    assert browser.find_element("id", "connection").get_attribute("value") == \
        str(acc.connections.index(name))
    browser.save_screenshot(str(tmp_path / "link.png"))
    assert all((tmp_path / f).stat().st_size > 10_000
               for f in ("page.png", "hover.png", "excerpts.png", "link.png"))


def test_keyboard_controls_and_sortable_tables(written, browser, acc, tmp_path):
    from selenium.webdriver.common.keys import Keys
    url = (written / "report.html").as_uri() + "#group=Class%20A"
    open_page(browser, url)
    search = browser.find_element("id", "unit-search")
    search.send_keys("Class A × A03", Keys.ENTER, Keys.TAB)
    assert "unit=Class+A+%C3%97+A03" in browser.current_url.replace("%20", "+")
    select = browser.find_element("id", "connection")
    select.send_keys(Keys.DOWN)                   # the strongest connection of A03
    strongest = acc.networks.loc[("Class A", "A03")].idxmax()
    assert "Lines behind " + strongest in browser.find_element("id", "excerpt-title").text
    header = browser.find_element("css selector", "table.sortable th:nth-child(2) button")
    header.send_keys(Keys.ENTER)
    column = browser.execute_script(
        "return Array.from(document.querySelector('table.sortable').tBodies[0].rows)"
        ".map((r) => Number(r.cells[1].dataset.v));")
    assert column == sorted(column)
    browser.save_screenshot(str(tmp_path / "keyboard.png"))


def test_a_page_of_three_groups_shows_each_group_s_lines(three_groups, browser):
    runs, acc = three_groups
    name = "Claim \u2192 Evidence"
    url = ((runs["said"] / "report.html").as_uri() + "#group=c2&connection="
           + urllib.parse.quote(name))
    open_page(browser, url)
    check_offline_and_quiet(browser, url)
    views = browser.execute_script(
        "return Array.from(document.getElementById('view').options).map((o) => o.textContent);")
    # Every pair's difference, then every group's mean network.
    assert views == ["Difference: c0 − c1", "Difference: c0 − c2", "Difference: c1 − c2",
                     "Mean network: c0", "Mean network: c1", "Mean network: c2"]
    want = acc.excerpts(connection=name, by=("condition", "c2"), limit=report_html.GROUP_LINES)
    assert shown_excerpts(browser) == [[str(i), [str(j) for j in w]]
                                       for i, w in want["window_lines"].items()]
    # Each line's text as the file has it, empty where its cell is.
    said = browser.execute_script("""
        return Array.from(document.querySelectorAll('.wline')).map((l) =>
            [l.querySelector('.lab').textContent, l.querySelector('.said').textContent]);""")
    text = shown_text(acc.data[["said"]])["said"]
    assert said == [[label, text.loc[int(label)]] for label, _ in said]
    assert "" in [t for _, t in said]
    # A pair's difference is a view of its own, kept in the address.
    pair = (runs["said"] / "report.html").as_uri() + "#view=difference%3A0%3A2"
    open_page(browser, pair)
    assert browser.execute_script("return document.getElementById('view').value") \
        == "difference:0:2"
    assert "c0 − c2" in browser.execute_script(
        "return document.getElementById('network-title').textContent")


def test_notebooks_show_compact_summaries(acc, models, data):
    group = models["group"]
    traj = group.trajectories("session", "class")
    shown = {"acc": acc._repr_html_(), "model": group._repr_html_(),
             "traj": traj._repr_html_(), "nest": lumo.nesting(data, CODES)._repr_html_()}
    assert "4,800" in shown["acc"] and "Question, Hypothesis" in shown["acc"]
    share = f"{group.variance_explained['d1']:.3f}"
    assert share in shown["model"] and "pearson_loo" in shown["model"]
    assert "Class A, Class B" in shown["traj"] and "Graph ⊂ Data (100%)" in shown["nest"]
    # Compact: never the networks or the points themselves.
    assert all(len(h) < 5_000 for h in shown.values())
    assert all("A07" not in h for h in shown.values())


def test_the_page_formats_numbers_as_python_does(browser):
    """The page's fixed-point formatting (its derived tables) against Python's, ties too."""
    template = (report_html.TEMPLATES + "/report.html.j2")
    source = re.search(r"function number\(v\) \{.*?\n\}", open(template, encoding="utf-8").read(),
                       re.S).group(0)
    rng = np.random.default_rng(5)
    ties = np.arange(-79, 80, 2) / 16                   # odd sixteenths: exactly halfway
    values = np.r_[0.0, 0.001, -0.001, 0.0015, 0.0025, 12.0, 99_999.9995, 99_999.999, ties,
                   rng.uniform(-1e5, 1e5, 300), rng.uniform(-2, 2, 300),
                   rng.integers(-10**4, 10**4, 50) / 8]
    browser.get("about:blank")
    shown = browser.execute_script(
        f"const number = (function () {{ {source}; return number; }})();"
        "return arguments[0].map(number);", values.tolist())
    assert shown == [f"{v:.3f}" for v in values.tolist()]


# Five rows to a page: the sample's 16 units span four pages, the last one short.
PAGED_ROWS = 5


@pytest.fixture(scope="module")
def paged(tmp_path_factory):
    out = tmp_path_factory.mktemp("paged") / "out"
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(report_html, "PAGE_ROWS", PAGED_ROWS)
        assert cli.main(ARGS + ["--out", str(out)]) == 0
    return out


def open_table(chrome, name):
    """The <details> of the table ``name``, opened from the keyboard if it is closed."""
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
    box = chrome.execute_script("""
        return Array.from(document.querySelectorAll('#tables details')).find((d) =>
            d.querySelector('summary h3').textContent === arguments[0]);""", name)
    if box.get_attribute("open") is None:
        assert not box.find_elements("css selector", "tbody")      # made only when opened
        box.find_element("css selector", "summary").send_keys(Keys.ENTER)
        # A <details> tells it opened a moment later (its toggle event is queued).
        WebDriverWait(chrome, 10).until(
            lambda c: box.find_elements("css selector", ".pager .rows"))
    return box


def page_rows(chrome, box):
    """The rows the table shows now ([value, text] per cell) and its pager's text."""
    return chrome.execute_script("""
        return [Array.from(arguments[0].querySelectorAll('tbody tr')).map((r) =>
                    Array.from(r.cells).map((c) => [c.dataset.v, c.textContent])),
                arguments[0].querySelector('.pager .rows').textContent];""", box)


def every_page(chrome, box):
    """The rows of every page, moving on with the Next button from the keyboard, and the
    pager's text on each page."""
    from selenium.webdriver.common.keys import Keys
    rows, pagers = [], []
    while True:
        shown, pager = page_rows(chrome, box)
        rows += shown
        pagers.append(pager)
        following = box.find_element("css selector", ".pager button.next")
        if not following.is_enabled():
            return rows, pagers
        following.send_keys(Keys.ENTER)


@pytest.mark.parametrize("page", ["written", "paged"])
@pytest.mark.parametrize("name, csv", [("Points (points.csv)", "points.csv"),
                                       ("Networks (networks.csv)", "networks.csv")])
def test_the_tables_the_page_derives_show_what_python_shows(request, browser, page, name, csv):
    folder = request.getfixturevalue(page)
    open_page(browser, (folder / "report.html").as_uri())
    cells, pagers = every_page(browser, open_table(browser, name))
    frame = pd.read_csv(folder / csv)
    keys = ["class", "student"]
    assert len(cells) == len(frame)
    for row, want in zip(cells, frame.itertuples(index=False)):
        assert [text for _, text in row[:2]] == [str(v) for v in want[:2]]
        values = want[len(keys):]
        assert [text for _, text in row[2:]] == [report_html._number(v) for v in values]
        assert [float(v) for v, _ in row[2:]] == list(values)
    size = 100 if page == "written" else PAGED_ROWS
    starts = range(0, len(frame), size)
    assert pagers == [f"rows {a + 1}–{min(a + size, len(frame))} of {len(frame)}"
                      if min(a + size, len(frame)) > a + 1 else f"row {a + 1} of {len(frame)}"
                      for a in starts]


@pytest.mark.parametrize("name, csv, column", [
    ("Networks (networks.csv)", "networks.csv", "Question & Hypothesis"),   # whole numbers, ties
    ("Networks (networks.csv)", "networks.csv", "student"),                 # text
    ("Points (points.csv)", "points.csv", "d2")])
def test_sorting_orders_every_row_and_paging_follows_it(paged, browser, name, csv, column):
    from selenium.webdriver.common.keys import Keys
    open_page(browser, (paged / "report.html").as_uri())
    box = open_table(browser, name)
    frame = pd.read_csv(paged / csv)
    position = list(frame.columns).index(column)
    box.find_element("css selector", ".pager button.next").send_keys(Keys.ENTER)
    header = box.find_elements("css selector", "th button")[position]
    for ascending in (True, False):
        header.send_keys(Keys.ENTER)
        # Back on the first page, which starts with the extreme of the whole table.
        first, pager = page_rows(browser, box)
        assert pager == f"rows 1–{PAGED_ROWS} of {len(frame)}"
        extreme = frame[column].min() if ascending else frame[column].max()
        assert first[0][position][1] == (report_html._number(extreme)
                                         if pd.api.types.is_float_dtype(frame[column])
                                         else str(extreme))
        # Every page in the order pandas sorts the whole frame (ties in the file's order).
        want = frame.sort_values(column, ascending=ascending, kind="stable")
        cells, _ = every_page(browser, box)
        assert [[text for _, text in row[:2]] for row in cells] == \
            want[["class", "student"]].astype(str).to_numpy().tolist()
        assert header.find_element("xpath", "..").get_attribute("aria-sort") == \
            ("ascending" if ascending else "descending")
    # Previous goes back a page; on the first page it is off.
    previous = box.find_element("css selector", ".pager button.prev")
    previous.send_keys(Keys.ENTER)
    assert page_rows(browser, box)[1] == f"rows 11–15 of {len(frame)}"
    for _ in range(2):
        previous.send_keys(Keys.ENTER)
    assert page_rows(browser, box)[1] == f"rows 1–{PAGED_ROWS} of {len(frame)}"
    assert not previous.is_enabled()
    check_offline_and_quiet(browser, (paged / "report.html").as_uri())


# Values that break a Markdown table (a pipe, a line break), that HTML would run or
# render (a script, a link to a local port, bold), and one a spreadsheet runs as a formula.
HOSTILE = ["a|b", "line\nbreak", "<script>alert(1)</script>",
           '<a href="http://127.0.0.1:9/">x</a>', "score <b>50</b>"]


def escaped(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&#34;"))


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    """A `lumo analyze` run whose units, groups, codes and time steps carry HOSTILE names."""
    folder = tmp_path_factory.mktemp("hostile")
    rng = np.random.default_rng(4)
    n = 480
    frame = pd.DataFrame({"grp": rng.choice(HOSTILE[3:], n),
                          "who": rng.choice(HOSTILE + ["=1+2", "plain"], n),
                          "talk": np.arange(n) // 40, "step": rng.choice(HOSTILE[:3], n)})
    for code in HOSTILE + ["Plain"]:
        frame[code] = (rng.random(n) < 0.35).astype(int)
    frame.to_csv(folder / "hostile.csv", index=False)
    out = folder / "out"
    assert cli.main(["analyze", str(folder / "hostile.csv"), "--units", "grp", "who",
                     "--conversation", "talk", "--codes", *HOSTILE, "Plain", "--compare", "grp",
                     *HOSTILE[3:], "--time", "step", "--quiet", "--out", str(out)]) == 0
    return out


def test_hostile_names_leave_report_md_tables_whole_and_inert(hostile):
    text = (hostile / "report.md").read_text(encoding="utf-8")
    # The command is a fenced block, shown as written; everything else is Markdown.
    body = re.sub(r"```.*?```", "", text, flags=re.S)
    cells = lambda line: len(re.split(r"(?<!\\)\|", line.strip()[1:-1]))
    tables = re.findall(r"(?:^\|.*\|$\n?)+", body, flags=re.M)
    assert len(tables) >= 4
    for block in tables:
        rows = block.strip("\n").split("\n")
        assert {cells(row) for row in rows} == {cells(rows[0])}, rows[0]
    assert "<" not in body and ">" not in body
    assert "a\\|b" in body and "&lt;script&gt;alert(1)&lt;/script&gt;" in body
    assert "line break" in body and "line\nbreak" not in body
    # The values a spreadsheet would run, named once in the notes.
    assert re.search(r"^The CSV files keep values that start with =, \+, -, @ as written "
                     r"\(who '=1\+2'\); a spreadsheet would run them as formulas", body, re.M)


def test_hostile_names_are_data_on_the_page_and_text_in_its_plots(hostile, browser):
    _, page = page_data(hostile / "report.html")
    assert page["codes"] == HOSTILE + ["Plain"] and page["groups"] == sorted(HOSTILE[3:])
    raw = (hostile / "report.html").read_text(encoding="utf-8")
    blob = re.search(r'<script id="lumo-data" type="application/json">(.*?)</script>', raw,
                     re.S).group(1)
    assert "<" not in blob and ">" not in blob
    url = (hostile / "report.html").as_uri() + "#unit=" + urllib.parse.quote(
        page["units"][0]) + "&connection=" + urllib.parse.quote(page["connections"][0])
    open_page(browser, url)
    check_offline_and_quiet(browser, url)
    # What Plotly is given is escaped text; what it shows is the names as written.
    plotted = browser.execute_script("""
        const names = (id) => document.getElementById(id).data.map((t) => t.name);
        return {points: names('points'), trajectory: names('trajectory-plot'),
                codes: document.getElementById('network').data.find((t) => t.name === 'codes').text,
                legend: Array.from(document.querySelectorAll('#points .legendtext')).map((e) => e.textContent),
                nodes: Array.from(document.querySelectorAll('#network .textpoint')).map((e) => e.textContent),
                steps: Array.from(document.querySelectorAll('#trajectory-plot .textpoint')).map((e) => e.textContent)};""")
    groups = page["groups"]
    named = [f" (n = {n})" for n in np.bincount(array(page["group_of"]))]
    assert [n for n in plotted["points"] if "(n = " in n] == [escaped(g) + s
                                                              for g, s in zip(groups, named)]
    assert [n for n in plotted["trajectory"] if n.endswith(" means")] == [escaped(g) + " means"
                                                                           for g in groups]
    assert plotted["codes"] == [escaped(c) for c in page["codes"]]
    assert [g + s for g, s in zip(groups, named)] == [t for t in plotted["legend"] if "(n = " in t]
    # (SVG text lays a line break out as a space.)
    flat = lambda names: sorted(name.replace("\n", " ") for name in names)
    assert flat(plotted["nodes"]) == flat(page["codes"])
    assert flat(set(plotted["steps"])) == flat(HOSTILE[:3])
    # No link, bold or script from the data: the page's own section links and Plotly's
    # mode-bar buttons are the only anchors, and nothing ran.
    anchors = browser.execute_script("""
        return Array.from(document.querySelectorAll('a')).map((a) =>
            [a.getAttribute('href') || a.getAttribute('xlink:href'), a.className.baseVal ?? a.className]);""")
    assert all(href is None and "modebar-btn" in cls or href.startswith("#!")
               for href, cls in anchors), anchors
    assert not browser.execute_script(
        "return document.querySelectorAll('svg a, svg b, .plot b, .plot script').length;")
    # The unit's lines: its name and the codes as written.
    excerpt = browser.find_element("id", "excerpts").text
    assert page["units"][0].replace("\n", " ") in excerpt.replace("\n", " ")
