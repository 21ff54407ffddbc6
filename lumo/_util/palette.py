"""Colours, markers, line styles and text sizes shared by every picture.

Groups take the Okabe–Ito qualitative palette (distinguishable with every
common colour-vision deficiency), each with its own marker and line style so
that they stay apart in greyscale too. "Stronger in A / stronger in B" in a
difference network takes a second pair, purple and orange of a different
lightness, that no group colour uses.
"""
from __future__ import annotations

from typing import Any

import pandas as pd

__all__ = ["GROUP_COLORS", "GROUP_MARKERS", "GROUP_LINESTYLES", "DIFFERENCE_COLORS",
           "MAX_GROUPS", "COLUMN_WIDTH", "PAGE_WIDTH", "STYLE", "group_colors", "group_styles",
           "sorted_groups"]

# Okabe & Ito (2008), ordered so that the first groups are the most distinct
# and yellow, faint on white, comes late.
GROUP_COLORS = ["#0072B2", "#E69F00", "#009E73", "#D55E00", "#56B4E9", "#CC79A7", "#F0E442",
                "#000000"]
GROUP_MARKERS = ["o", "s", "^", "D", "v", "P", "X", "h"]
# Matplotlib dash patterns: solid, dashed, dotted, dash-dot and longer variants.
GROUP_LINESTYLES = ["-", (0, (5, 2)), (0, (1, 1.5)), (0, (5, 1.5, 1, 1.5)), (0, (8, 2)),
                    (0, (3, 1, 1, 1, 1, 1)), (0, (2, 2)), (0, (8, 2, 1, 2))]
MAX_GROUPS = len(GROUP_COLORS)
# Stronger in the first group, stronger in the second (dark purple, light orange).
DIFFERENCE_COLORS = ("#542788", "#E08214")

# Figure widths of a journal's single and double column, inches.
COLUMN_WIDTH = 3.5
PAGE_WIDTH = 7.0

# Text at least 8 pt at the printed size; thin frames.
STYLE: dict[str, Any] = {
    "font.size": 8, "axes.titlesize": 9, "axes.labelsize": 8, "xtick.labelsize": 8,
    "ytick.labelsize": 8, "legend.fontsize": 8, "legend.title_fontsize": 8,
    "axes.linewidth": 0.6, "xtick.major.width": 0.6, "ytick.major.width": 0.6,
    "legend.frameon": False, "svg.fonttype": "none", "pdf.fonttype": 42,
}


def sorted_groups(values) -> list:
    """The distinct non-missing values, in the order every picture lists groups."""
    return sorted(pd.unique(pd.Series(values).dropna()), key=lambda v: (str(type(v)), v))


def group_colors(values) -> dict:
    """A colour per group value (sorted order), the same in every picture.

    Parameters
    ----------
    values : array-like
        The group of every unit (or the distinct groups).

    Returns
    -------
    dict
        Group value → colour of the Okabe–Ito palette.

    Raises
    ------
    ValueError
        With more than :data:`MAX_GROUPS` groups: no more colours stay
        distinguishable; compare fewer groups or merge some.
    """
    return {g: style["color"] for g, style in group_styles(values).items()}


def group_styles(values) -> dict:
    """Colour, marker and line style per group value (see :func:`group_colors`)."""
    groups = sorted_groups(values)
    if len(groups) > MAX_GROUPS:
        shown = ", ".join(map(repr, groups[:MAX_GROUPS + 1]))
        raise ValueError(f"by: {len(groups)} groups ({shown}, …) but the colour-blind-safe "
                         f"palette tells at most {MAX_GROUPS} apart; choose a column with "
                         f"fewer values or merge groups")
    return {g: {"color": GROUP_COLORS[i], "marker": GROUP_MARKERS[i],
                "linestyle": GROUP_LINESTYLES[i]} for i, g in enumerate(groups)}
