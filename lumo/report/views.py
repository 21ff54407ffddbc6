"""The views of an analysis, each stated once with the results it applies to.

A view is one thing the output shows (the comparison of two groups, the
trajectories, …): a :class:`View` names it, gives its place among the others
(``order``) and the condition on the analysis under which it is shown
(``applies``: a predicate over the analysis, most often :func:`holds` of the
designs whose results it shows, :mod:`lumo.stats.results`).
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

from ..stats.results import (ClusteredComparison, Comparison, ConnectionTests, GroupIntervals,
                             Omnibus, PairedComparison, Pairwise, Regression, TrajectoryResult,
                             TwoGroups, WindowSensitivity)

__all__ = ["Form", "MARKDOWN", "HTML", "FIGURE", "View", "Entry", "Views", "VIEWS",
           "REPORT_VIEWS", "always", "compared", "compared_two", "directed", "holds", "DATA", "NESTING", "PROJECTION", "DIRECTED",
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


def holds(*designs) -> Callable:
    """The condition that the analysis holds a result of one of ``designs`` (classes of
    :mod:`lumo.stats.results`), named after them."""
    def applies(analysis) -> bool:
        return analysis.result(*designs) is not None

    applies.__name__ = "holds_" + "_".join(d.name for d in designs)
    applies.__doc__ = "The analysis holds a result of " + ", ".join(d.__name__ for d in designs)
    return applies


compared_two = holds(TwoGroups)


# ---------------------------------------------------------------- the report's views
# Their forms register beside their render functions; the figures add theirs.
DATA = View("data", 10, always)
NESTING = View("nesting", 20, always)
PROJECTION = View("projection", 30, always)
DIRECTED = View("directed", 40, directed)
# Two groups or more than two: a run has one of these designs, never both.
OMNIBUS = View("omnibus", 50, holds(Omnibus))
PAIRWISE = View("pairwise", 55, holds(Pairwise))
COMPARE = View("compare", 60, holds(Comparison, ClusteredComparison))
PAIRED = View("paired", 60, holds(PairedComparison))
CONNECTIONS = View("connections", 65, holds(ConnectionTests))
SENSITIVITY = View("sensitivity", 75, holds(WindowSensitivity))
REGRESSION = View("regression", 70, holds(Regression))
INTERVALS = View("intervals", 80, holds(GroupIntervals))
TRAJECTORIES = View("trajectories", 90, holds(TrajectoryResult))
# The tables written beside the report (networks.csv, points.csv, nodes.csv).
WRITTEN_TABLES = View("written tables", 100, always)

#: The views of the report and the page, in order.
REPORT_VIEWS = (DATA, NESTING, PROJECTION, DIRECTED, OMNIBUS, PAIRWISE, COMPARE, PAIRED,
                CONNECTIONS, REGRESSION, SENSITIVITY, INTERVALS, TRAJECTORIES, WRITTEN_TABLES)
