"""The views of an analysis, each stated once with the results it applies to.

A view is one thing the output shows (the comparison of two groups, the
trajectories, …): a :class:`View` names it, gives its place among the others
(``order``) and the condition on the analysis under which it is shown
(``applies``: a predicate over the kind of result the analysis holds, below).
:data:`REPORT_VIEWS` lists the views of the report and the page. A view comes
in one form or more: a section of ``report.md``, a panel of ``report.html``
(tables of its Statistics section), a figure of ``figures/``; each form is
registered in :data:`VIEWS` with the function that renders it, beside that
function (:mod:`lumo.report.markdown`, :mod:`lumo.report.html`, and, since
figures need :mod:`lumo.plot`, :mod:`lumo.cli.figures`). The report, the page
and the figure list each draw what :meth:`Views.of` gives for their form, in
order; a new view is a :class:`View` and its forms' registrations, and
nothing else changes.

What a form's ``render`` takes and gives:

- :data:`MARKDOWN`: ``render(analysis)`` → the section's lines (a list of str);
- :data:`HTML`: ``render(analysis)`` → the panel's tables (an iterable of the
  page's table dicts, as :func:`lumo.report.html.table_data` makes them);
- :data:`FIGURE`: ``render(analysis, options)`` → the axes the figure is drawn
  on (``options``: the command line's figure options, ``{}`` for none).
"""
from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import Callable

__all__ = ["Form", "MARKDOWN", "HTML", "FIGURE", "View", "Entry", "Views", "VIEWS",
           "REPORT_VIEWS", "always", "compared", "compared_two", "compared_independent",
           "compared_paired", "directed", "has_omnibus", "has_pairwise", "has_regression",
           "has_intervals", "has_trajectories", "DATA", "NESTING", "PROJECTION", "DIRECTED",
           "OMNIBUS", "PAIRWISE", "COMPARE", "PAIRED", "REGRESSION", "INTERVALS",
           "TRAJECTORIES", "WRITTEN_TABLES"]


class Form(enum.Enum):
    """Where a view is shown."""
    MARKDOWN = "report.md section"
    HTML = "report.html panel"
    FIGURE = "figure"


MARKDOWN, HTML, FIGURE = Form.MARKDOWN, Form.HTML, Form.FIGURE


@dataclass(frozen=True)
class View:
    """A view: shown, in every form it has, where ``applies(analysis)`` holds, at ``order``
    (lower first; ties in the order their forms were registered)."""
    name: str
    order: float
    applies: Callable


@dataclass(frozen=True)
class Entry:
    """One form of a view and the function that renders it."""
    view: View
    form: Form
    render: Callable

    @property
    def name(self) -> str:
        return self.view.name


class Views:
    """The registry: every form of every view, read in order by the outputs.

    The entries are a tuple replaced on each registration, so a test can
    register views of its own and put the registry back by restoring
    :attr:`entries` (``monkeypatch.setattr(VIEWS, "entries", VIEWS.entries)``).
    """

    def __init__(self):
        self.entries: tuple = ()

    def add(self, view: View, form: Form, render: Callable) -> Callable:
        """Register ``render`` as the ``form`` of ``view``; returns ``render``.

        A form given twice, or another view of the same name, is a
        :class:`ValueError`: the outputs would show one of them twice or
        under a name that means two things.
        """
        if not isinstance(view, View):
            raise TypeError(f"view: expected a View, got {view!r}")
        if not isinstance(form, Form):
            raise TypeError(f"form: expected a Form, got {form!r}")
        for e in self.entries:
            if e.name == view.name and e.view != view:
                raise ValueError(f"view: another view is named {view.name!r}")
            if e.view == view and e.form is form:
                raise ValueError(f"form: view {view.name!r} has a {form.value} already")
        self.entries = self.entries + (Entry(view, form, render),)
        return render

    def register(self, view: View, form: Form) -> Callable:
        """:meth:`add` as a decorator of the render function."""
        return lambda render: self.add(view, form, render)

    def of(self, form: Form, analysis) -> list:
        """The entries of ``form`` whose view applies to ``analysis``, in order."""
        return sorted((e for e in self.entries if e.form is form and e.view.applies(analysis)),
                      key=lambda e: e.view.order)

    def forms(self, view: View) -> list:
        """The forms ``view`` is registered in."""
        return [e.form for e in self.entries if e.view == view]


#: Every view's forms: the report's and the page's register beside their render
#: functions, the figures in :mod:`lumo.cli.figures`.
VIEWS = Views()


# ---------------------------------------------------------------- what an analysis holds
def always(analysis) -> bool:
    """Every analysis."""
    return True


def directed(analysis) -> bool:
    """The networks are directed."""
    return bool(analysis.acc.directed)


def compared(analysis) -> bool:
    """The units were compared by a column (two groups or more)."""
    return analysis.by is not None


def compared_two(analysis) -> bool:
    """Two groups were compared (independent units or pairs)."""
    return analysis.compare is not None


def compared_independent(analysis) -> bool:
    """Two groups of independent units were compared."""
    return analysis.compare is not None and analysis.pair is None


def compared_paired(analysis) -> bool:
    """Two groups were compared within matched pairs (``--pair``)."""
    return analysis.compare is not None and analysis.pair is not None


def has_omnibus(analysis) -> bool:
    """More than two groups: one test over all of them."""
    return getattr(analysis, "omnibus", None) is not None


def has_pairwise(analysis) -> bool:
    """More than two groups: every pair of them."""
    return getattr(analysis, "pairwise", None) is not None


def has_regression(analysis) -> bool:
    """The points were regressed on the compared column and covariates."""
    return getattr(analysis, "regress", None) is not None


def has_intervals(analysis) -> bool:
    """Per group: means, intervals and fences."""
    return analysis.intervals is not None


def has_trajectories(analysis) -> bool:
    """Trajectories over a time column."""
    return analysis.traj is not None


# ---------------------------------------------------------------- the report's views
# Their forms register beside their render functions; the figures add theirs.
DATA = View("data", 10, always)
NESTING = View("nesting", 20, always)
PROJECTION = View("projection", 30, always)
DIRECTED = View("directed", 40, directed)
# Two groups or more than two: a run has one of these designs, never both.
OMNIBUS = View("omnibus", 50, has_omnibus)
PAIRWISE = View("pairwise", 55, has_pairwise)
COMPARE = View("compare", 60, compared_independent)
PAIRED = View("paired", 60, compared_paired)
REGRESSION = View("regression", 70, has_regression)
INTERVALS = View("intervals", 80, has_intervals)
TRAJECTORIES = View("trajectories", 90, has_trajectories)
# The tables written beside the report (networks.csv, points.csv, nodes.csv).
WRITTEN_TABLES = View("written tables", 100, always)

#: The views of the report and the page, in order.
REPORT_VIEWS = (DATA, NESTING, PROJECTION, DIRECTED, OMNIBUS, PAIRWISE, COMPARE, PAIRED,
                REGRESSION, INTERVALS, TRAJECTORIES, WRITTEN_TABLES)
