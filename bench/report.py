"""The interactive report's cost: report.html's size, the time the CLI spends writing it,
and the time headless Chromium takes to open it.

On the sample file, and on a generated table of many lines and units (each
line a random speaker of a random conversation, ten codes present with
probability 0.2). Opening is timed as the page's ``loadEventEnd`` (every
inline script, the page's own drawing included, has run by then), the best
of three loads, when Selenium and Debian's chromium and chromium-driver are
installed. Run alone: ``python bench/report.py [--lines N --units U]``.
"""
from __future__ import annotations

import argparse
import pathlib
import shutil
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import lumo
from lumo.cli.analysis import run_analysis
from lumo.report.html import render_html

ROOT = pathlib.Path(__file__).resolve().parents[1]
CODES = ["Question", "Hypothesis", "Data", "Graph", "Evidence", "Claim", "Agreement",
         "Challenge", "Revision", "Summary"]


def generated(n_lines: int, n_units: int, seed: int = 1) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    unit = rng.integers(0, n_units, n_lines)
    frame = pd.DataFrame({"group": np.where(unit % 2, "B", "A"),
                          "student": [f"s{u:05d}" for u in unit],
                          "conversation": (np.arange(n_lines) // 400).astype(np.int64)})
    frame["student"] = frame["group"] + "-" + frame["student"]
    for code in CODES:
        frame[code] = (rng.random(n_lines) < 0.2).astype(np.int8)
    return frame


def measure(data, units, compare) -> tuple:
    """(the page, seconds to render it) for one analysis."""
    result = run_analysis(data, "lumo analyze …", units=units, conversation=["conversation"],
                          codes=CODES, window=4, model="window", alpha=0.1, weighted=False,
                          dims=2, compare=compare)
    started = time.perf_counter()
    page = render_html(result)
    return page, time.perf_counter() - started


def opening_times(pages: list) -> list:
    """Seconds from navigation to the end of the load event per page (best of three), or
    None each when headless Chromium is not installed."""
    browser, driver = shutil.which("chromium"), shutil.which("chromedriver")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return [None] * len(pages)
    if not (browser and driver):
        return [None] * len(pages)
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,800"):
        options.add_argument(arg)
    out = []
    with tempfile.TemporaryDirectory() as folder, \
            webdriver.Chrome(service=Service(driver), options=options) as chrome:
        for i, page in enumerate(pages):
            path = pathlib.Path(folder) / f"report{i}.html"
            path.write_text(page, encoding="utf-8")
            best = float("inf")
            for _ in range(3):
                chrome.get("about:blank")
                chrome.get(path.as_uri())
                timing = chrome.execute_script(
                    "const t = performance.getEntriesByType('navigation')[0];"
                    "return [t.loadEventEnd, document.body.dataset.ready === '1'];")
                assert timing[1], "the page did not finish drawing"
                best = min(best, timing[0] / 1000)
            out.append(best)
    return out


def report(argv=None) -> str:
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--units", type=int, default=2_000)
    opts = ap.parse_args(argv)
    rows = []
    sample = lumo.read_coded(ROOT / "examples" / "sample_discourse.csv")
    page, seconds = measure(sample, ["class", "student"], ("class", "Class A", "Class B"))
    rows.append(["sample (4,800 lines, 16 units)", page, seconds, 10e6, 2.0])
    big = generated(opts.lines, opts.units)
    page, seconds = measure(big, ["group", "student"], ("group", "A", "B"))
    rows.append([f"generated ({opts.lines:,} lines, {opts.units:,} units)", page, seconds,
                 30e6, 2.0])
    opened = opening_times([r[1] for r in rows])
    out = ["| data | report.html | time to write it | time to open it | target |",
           "|---|---|---|---|---|"]
    for (name, page, seconds, most, slowest), opening in zip(rows, opened):
        size = len(page.encode("utf-8"))
        # Opening in ≤ 2 s is the sample's target; the large page's is its size.
        ok = size <= most and seconds <= slowest and (
            opening is None or most > 10e6 or opening <= 2.0)
        shown = "no Chromium" if opening is None else f"{opening:.2f} s"
        target = f"≤ {most / 1e6:.0f} MB, written in ≤ {slowest:g} s" + (
            ", opened in ≤ 2 s" if most <= 10e6 else "")
        out.append(f"| {name} | {size / 1e6:.1f} MB | {seconds:.2f} s | {shown} | "
                   f"{target}: {'ok' if ok else 'MISS'} |")
    return "\n".join(out)


if __name__ == "__main__":
    print(report(sys.argv[1:]))
