"""report.html: one offline file from which a researcher clicks from a point to the lines.

The browser tests drive Debian's headless Chromium through Selenium and
chromium-driver; they are skipped only when that browser cannot be found.
"""
import json
import re
import shutil
import urllib.parse

import pytest

import lumo
from lumo import cli, report_html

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


def test_the_page_holds_the_lines_acc_excerpts_gives(written, acc):
    text, data = page_data(written / "report.html")
    assert "report.html" in json.loads((written / "lumo-manifest.json").read_text())["files"]
    assert not re.search(r'<(script|link|img)[^>]+(src|href)="', text)
    assert "default-src 'none'" in text
    lines = data["lines"]
    for key, (n, rows) in list(data["unit_excerpts"].items())[::37]:
        u, k = map(int, key.split(","))
        unit, name = tuple(data["units"][u].split(" × ")), data["connections"][k]
        want = acc.excerpts(unit, name)
        assert n == len(want) == len(rows) == acc.networks.loc[unit, name]
        got = [lines[i][0] for i, _, _ in rows]
        assert got == want.index.tolist()
        windows = []
        for i, _, wlen in rows:                             # the page walks back along "previous"
            win = [i]
            while len(win) < wlen:
                win.insert(0, lines[win[0]][4])
            windows.append([lines[j][0] for j in win])
        assert windows == want["window_lines"].tolist()
    for key, (n, rows) in list(data["group_excerpts"].items())[::11]:
        g, k = map(int, key.split(","))
        want = acc.excerpts(connection=data["connections"][k], by=("class", data["groups"][g]),
                            limit=report_html.GROUP_LINES)
        assert [lines[i][0] for i, _, _ in rows] == want.index.tolist()
        assert n == acc.networks.loc[data["groups"][g], data["connections"][k]].sum()


def test_a_text_column_and_a_sampled_page_follow_the_stated_rule(tmp_path, monkeypatch, data):
    said = data.assign(said=[f"utterance {i}" for i in range(len(data))])
    said.to_csv(tmp_path / "said.csv", index=False)
    args = [a if a != str(SAMPLE) else str(tmp_path / "said.csv") for a in ARGS]
    monkeypatch.setattr(report_html, "UNIT_LINES_BUDGET", 500)
    assert cli.main(args + ["--text", "said", "--out", str(tmp_path / "out")]) == 0
    _, page = page_data(tmp_path / "out" / "report.html")
    assert page["unit_limit"] == 5 and "up to 5 lines per connection" in page["rule"]
    assert all(line[2] == f"utterance {line[0]}" for line in page["lines"])
    acc = lumo.accumulate(said, units=["class", "student"], conversation="conversation",
                          codes=CODES)
    n, rows = page["unit_excerpts"]["3,7"]
    unit = tuple(page["units"][3].split(" × "))
    want = acc.excerpts(unit, page["connections"][7], limit=5)
    assert [page["lines"][i][0] for i, _, _ in rows] == want.index.tolist()
    assert n == acc.networks.loc[unit, page["connections"][7]] > 5


def test_an_unknown_text_column_is_one_line_and_writes_nothing(tmp_path, capsys):
    assert cli.main(ARGS + ["--text", "utterance", "--out", str(tmp_path / "out")]) == 2
    assert capsys.readouterr().err == "lumo: error: --text: column 'utterance' is not in the data\n"
    assert not (tmp_path / "out").exists()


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
    with webdriver.Chrome(service=Service(driver), options=options) as chrome:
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
