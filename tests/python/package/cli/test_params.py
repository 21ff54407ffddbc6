"""The table of parameters (lumo._util.params): every value it says a parameter does
not take is refused, by the command line and by Python alike, before anything is
written, and every relation it states is kept by both."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import lumo
from lumo._util.params import (PARAMETERS, RELATIONS, Count, Excludes, Flag, Interval, Names,
                               Needs, Options, Text)
from lumo.accumulation.engine import MODELS
from lumo.cli import command
from lumo.cli.analysis import run_analysis


def study_lines() -> pd.DataFrame:
    """Six units in two arms (``arm``), each arm's units in teams of their own (``team``)."""
    rng = np.random.default_rng(4)
    units = np.array(["ana", "zoe", "li", "kai", "max", "ida"])
    unit = rng.choice(units, 120)
    team = dict(zip(units, ["t1", "t1", "t2", "t3", "t3", "t4"]))
    return pd.DataFrame({"unit": unit, "arm": np.where(np.isin(unit, units[:3]), "x", "y"),
                         "team": [team[u] for u in unit], "conv": rng.integers(0, 6, 120),
                         **{c: rng.integers(0, 2, 120) for c in "ABCD"}})


LINES = study_lines()
# The required columns, and valid values of the parameters others need.
REQUIRED = dict(units=["unit"], conversation=["conv"], codes=list("ABCD"))
VALID = dict(compare={1: ["arm"], 3: ["arm", "x", "y"], None: ["arm"]}, time="conv",
             groups=["x", "y"], pair="unit", cluster="team", permutations=9, workers=2,
             scheduler="tcp://127.0.0.1:1")
# Set on the command line only: the Python interface takes a Dask client, writes nothing
# and draws with matplotlib's own settings; read options go to pandas as they are;
# lumo.sensitivity is the Python form of --sensitivity.
COMMAND_LINE_ONLY = {"file", "workers", "scheduler", "text", "out", "sep", "encoding", "format",
                     "dpi", "quiet", "verbose", "config", "line_id", "excerpts",
                     "sensitivity"}


# Which ends of an Interval belong to it, by its ``closed``.
ENDS = {"both": (True, True), "left": (True, False), "right": (False, True),
        "neither": (False, False)}


def valid(name, count=None):
    value = VALID[name]
    return value[count] if isinstance(value, dict) else value


def needed(values: dict) -> dict:
    """``values`` with what its parameters need (:class:`Needs`) given as well."""
    values = dict(values)
    for relation in RELATIONS:
        if isinstance(relation, Needs) and relation.broken(values):
            values[relation.others[0]] = valid(relation.others[0], relation.count)
    return values


def argv(values: dict) -> list:
    """The command line giving ``values`` (name → value, or a list of texts)."""
    words = []
    for name, value in {**REQUIRED, **values}.items():
        option = PARAMETERS[name].option
        if isinstance(value, str) and value.startswith(option):     # --flag=text
            words.append(value)
        else:
            words += [option, *map(str, value if isinstance(value, list) else [value])]
    return words


def run(tmp_path, monkeypatch, capsys, values: dict):
    """Run ``lumo analyze`` in ``tmp_path``: (exit status, stdout, stderr, files left)."""
    path = tmp_path / "lines.csv"
    LINES.to_csv(path, index=False)
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        status = command.main(["analyze", path.name, *argv(values), "--quiet", "--out", "out"])
    out, err = capsys.readouterr()
    return status, out, err, sorted(p.name for p in tmp_path.iterdir())


def bad_texts(param) -> list:
    """What the command line must refuse for ``param``, made from its constraint: texts
    that are not of its kind, or out of its range, or not one of its values."""
    c, n = param.accepts, param.nargs if isinstance(param.nargs, int) else 1
    if isinstance(c, Interval):
        low_in, high_in = ENDS[c.closed]
        texts = ["abc"] + (["2.5"] if c.kind is int else ["nan"])
        if c.low is not None:
            texts.append(str(c.low - 1 if low_in else c.low))
        if c.high is not None:
            texts.append(str(c.high + 1 if high_in else c.high))
        if c.most is not None:
            texts.append(str(c.most + 1))
        return texts
    if isinstance(c, Options):
        return [[f"no-{param.name}"] * n]
    if isinstance(c, Flag):
        return [f"{param.option}=yes"]
    if isinstance(c, Text):
        return [""]
    if isinstance(c, Names):          # names the data (or the model) do not have
        return [[f"nope{i}" for i in range(n)]]
    return []


CLI_CASES = [pytest.param(name, text, id=f"{name}={text!r}")
             for name, param in PARAMETERS.items() if param.option
             for text in bad_texts(param)]


def test_every_parameter_with_an_option_has_refused_values():
    covered = {name for name, _ in (case.values for case in CLI_CASES)}
    assert covered == {n for n, p in PARAMETERS.items() if p.option and p.accepts}


@pytest.mark.parametrize("name, text", CLI_CASES)
def test_the_command_line_refuses_each_value_on_one_line_naming_the_option(
        tmp_path, monkeypatch, capsys, name, text):
    status, out, err, files = run(tmp_path, monkeypatch, capsys, needed({name: text}))
    assert (status, out) == (2, "")
    assert err.startswith(f"lumo: error: {PARAMETERS[name].option}: ") and err.count("\n") == 1, err
    assert files == ["lines.csv"]


def bad_values(param) -> list:
    """(value, exception) that Python must raise for ``param``, made from its constraint."""
    c = param.accepts
    if isinstance(c, Interval):
        low_in, high_in = ENDS[c.closed]
        cases = [("abc", TypeError), (True, TypeError)] + (
            [(2.5, TypeError), ("2", TypeError)] if c.kind is int else [(np.nan, ValueError)])
        if c.low is not None:
            cases.append((c.low - 1 if low_in else c.low, ValueError))
        if c.high is not None:
            cases.append((c.high + 1 if high_in else c.high, ValueError))
        if c.most is not None:
            cases.append((c.most + 1, ValueError))
        return cases
    if isinstance(c, Options):
        return [(f"no-{param.name}", ValueError), (3, TypeError)]
    if isinstance(c, Flag):
        return [(1, TypeError), ("yes", TypeError)]
    if isinstance(c, Names):
        missing = ["nope0", "nope1"][:param.nargs if isinstance(param.nargs, int) else 1]
        return [(missing if c.many else "nope0", ValueError)] + (
            [(3, TypeError)] if c.many else [])
    return []


@pytest.fixture(scope="module")
def model():
    acc = lumo.accumulate(LINES, **REQUIRED)
    return lumo.Model(acc)


def accumulated(name):
    return lambda model, v: lumo.accumulate(LINES, **{**REQUIRED, name: v})


def analysed(name):
    return lambda model, v: run_analysis(
        LINES, "", **{**REQUIRED, "window": 4, "model": "window", "alpha": 0.1,
                      "weighted": False, "dims": 2, **needed({name: v})})


# The Python function that takes each parameter, and its argument's name there.
API = {**{name: (name, accumulated(name)) for name in
          ("units", "conversation", "codes", "window", "model", "alpha", "weighted", "directed")},
       "dims": ("dims", lambda model, v: lumo.Model(model.acc, dims=v)),
       **{name: (name, analysed(name)) for name in
          ("compare", "groups", "cluster", "pair", "rotate_by", "covariates", "time",
           "permutations", "seed")},
       "plot_dims": ("dims", lambda model, v: lumo.plot.points(model, dims=v, pyplot=False)),
       "by": ("by", lambda model, v: lumo.plot.points(model, by=v, pyplot=False)),
       "labels": ("labels", lambda model, v: lumo.plot.points(model, labels=v, pyplot=False)),
       "min_share": ("min_share",
                     lambda model, v: lumo.plot.network(model, min_share=v, pyplot=False))}
# Not yet named by the function that takes it.
KNOWN: dict = {}


def api_case(name, value, error):
    case = f"{name}={value!r}"
    marks = [pytest.mark.xfail(strict=True, reason=KNOWN[case])] if case in KNOWN else []
    return pytest.param(name, value, error, id=case, marks=marks)


API_CASES = [api_case(name, value, error) for name in API for value, error in bad_values(
    PARAMETERS[name].with_choices(MODELS) if name == "model" else PARAMETERS[name])]


def test_every_parameter_is_taken_in_python_or_set_on_the_command_line_only():
    assert set(API) | COMMAND_LINE_ONLY == set(PARAMETERS)
    assert not set(API) & COMMAND_LINE_ONLY


@pytest.mark.parametrize("name, value, error", API_CASES)
def test_python_refuses_each_value_naming_the_argument(model, name, value, error):
    argument, call = API[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises((TypeError, ValueError)) as caught:
            call(model, value)
    assert isinstance(caught.value, error), caught.value
    # "units: column 'x' not found", or the data layer's "units= must be a column name …"
    assert re.match(rf"{argument}[:=] ", str(caught.value)), caught.value


def breaking(relation) -> dict:
    """Values of the parameters that break ``relation`` and no relation before it."""
    if isinstance(relation, Count):
        return {relation.param: valid(relation.param, 3)[:2]}
    if isinstance(relation, Excludes):
        return needed({relation.param: valid(relation.param), relation.other:
                       valid(relation.other)})
    values = {relation.param: valid(relation.param)}
    if relation.count is not None:     # the other given, with another number of values
        other = relation.others[0]
        values[other] = next(v for k, v in VALID[other].items() if k not in (None, relation.count))
    return values


@pytest.mark.parametrize("relation", RELATIONS, ids=lambda r: " ".join(
    [r.param, type(r).__name__.lower(), *getattr(r, "others", [getattr(r, "other", "")])]).strip())
def test_each_relation_is_kept_by_the_command_line_and_python(tmp_path, monkeypatch, capsys,
                                                               relation):
    values = breaking(relation)
    first = next(r for r in RELATIONS if r.broken(values))
    assert first is relation, values
    status, out, err, files = run(tmp_path, monkeypatch, capsys, values)
    assert (status, out, files) == (2, "", ["lines.csv"])
    assert err == f"lumo: error: {relation.message(values, cli=True)}\n"
    if not relation.cli_only:
        with pytest.raises(ValueError) as caught:
            run_analysis(LINES, "", **REQUIRED, window=4, model="window", alpha=0.1,
                         weighted=False, dims=2, **values)
        assert str(caught.value) == f"{relation.param}: {relation.message(values, cli=False)}"


@pytest.mark.parametrize("values, message", [
    (dict(compare=["arm", "x"]), "--compare: expected COL alone or COL A B, got 2 values; "
                                 "name more groups with --compare COL --groups A B C"),
    (dict(groups=["x", "y"], compare=["arm", "x", "y"]), "--groups needs --compare COL alone"),
    (dict(pair="unit", compare=["arm"]), "--pair needs --compare COL A B"),
    (dict(window="0"), "--window: expected a whole number ≥ 1 or 'all', got 0"),
    (dict(alpha="2"), "--alpha: expected a number in (0, 1], got '2'"),
    (dict(encoding="bogus"), "--encoding: expected a text encoding such as utf-8 or latin-1, "
                             "got 'bogus'"),
    (dict(rotate_by=["team", "nope"]), "--rotate-by: column 'nope' is not constant within "
                                       "every unit, or not in the data"),
    (dict(compare=["arm"], groups=["x", "z"]), "--groups: group 'z' not found in column 'arm'"),
])
def test_messages_read_as_the_user_wrote_the_options(tmp_path, monkeypatch, capsys, values,
                                                      message):
    status, _, err, _ = run(tmp_path, monkeypatch, capsys, values)
    assert status == 2 and err.startswith(f"lumo: error: {message}"), err


def test_a_number_given_as_text_is_said_to_be_text_and_all_is_none():
    # What would do on the command line is a str in Python, and the message says so;
    # --window all is window=None.
    with pytest.raises(TypeError, match=r"^seed: expected a whole number ≥ 0 or None, "
                                        r"got str '5'$"):
        analysed("seed")(None, "5")
    assert PARAMETERS["window"].check("all") is None
    assert command.build_parser().parse_args(
        ["analyze", "f.csv", *argv({}), "--window", "all"]).window is None
