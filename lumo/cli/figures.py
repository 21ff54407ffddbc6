"""The figures of ``lumo analyze``: the figure forms of the views of an analysis.

Each is registered in :data:`lumo.report.views.VIEWS` with the view it shows
(a figure of a view the report has, like the trajectories, shares its name
and place); :func:`lumo.cli.command.figures_of` draws those that apply, in
order, as ``figures/<view name>.<format>``. They live here, not beside the
report's views, because drawing needs :mod:`lumo.plot`, which the report
layer does not import. A render function takes the analysis and the figure
options of the command line (``{}`` for none) and returns the axes it drew on.
"""
from __future__ import annotations

from ..plot import figures as plot
from ..report import views
from ..report.views import FIGURE, VIEWS, View
from ..stats.results import TrajectoryResult

__all__ = ["POINTS", "NETWORK", "DIFFERENCE"]


def one_network(analysis) -> bool:
    """No two groups are compared: one mean network is shown, not a difference of two."""
    return not views.compared_two(analysis)


# Between the projection and the statistics, as the points and networks are its picture.
POINTS = View("points", 32, views.always)
NETWORK = View("network", 34, one_network)
DIFFERENCE = View("difference", 34, views.compared_two)


def _dims(options: dict) -> tuple:
    return tuple(options.get("plot_dims", ("d1", "d2")))


@VIEWS.register(POINTS, FIGURE)
def points_figure(result, options: dict):
    return plot.points(result.model, by=options.get("by") or result.by, dims=_dims(options),
                       pyplot=False, labels=options.get("labels", False))


@VIEWS.register(NETWORK, FIGURE)
def network_figure(result, options: dict):
    return plot.network(result.model, dims=_dims(options), min_share=options.get("min_share"),
                        pyplot=False)


@VIEWS.register(DIFFERENCE, FIGURE)
def difference_figure(result, options: dict):
    return plot.network(result.model, by=result.by, difference=result.groups,
                        dims=_dims(options), min_share=options.get("min_share"), pyplot=False)


@VIEWS.register(views.TRAJECTORIES, FIGURE)
def trajectories_figure(result, options: dict):
    return plot.trajectories(result.model, result=result.result(TrajectoryResult).table,
                             dims=_dims(options),
                             pyplot=False)
