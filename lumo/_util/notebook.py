"""Compact HTML summaries for notebooks (``_repr_html_``): a title, a few facts, a small table."""
from __future__ import annotations

import html
from typing import Optional

import pandas as pd

from .text import listing

__all__ = ["summary_html", "listing"]


def summary_html(title: str, facts: list, table: Optional[pd.DataFrame] = None) -> str:
    """A title, ``(name, value)`` facts and an optional small table, escaped."""
    rows = "".join(f"<tr><th style='text-align:left'>{html.escape(str(k))}</th>"
                   f"<td style='text-align:left'>{html.escape(str(v))}</td></tr>"
                   for k, v in facts)
    out = f"<div><strong>{html.escape(title)}</strong><table>{rows}</table>"
    if table is not None:
        out += table.to_html(float_format=lambda v: f"{v:.3f}", border=0)
    return out + "</div>"


