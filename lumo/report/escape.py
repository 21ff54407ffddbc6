"""Values from the data as Markdown text that shows them as written, inert."""
from __future__ import annotations

import re

__all__ = ["md"]

_REFERENCE = re.compile(r"&(?=#?[0-9A-Za-z]+;)")


def md(value) -> str:
    """A value from the data as Markdown text that shows it as written: HTML escaped
    (``<``, ``>``, and ``&`` where it would start a character reference), ``|`` as
    ``\\|`` (it would end a table cell) and line breaks as spaces (they would end a
    table row, a heading or a list item)."""
    text = _REFERENCE.sub("&amp;", str(value)).replace("<", "&lt;").replace(">", "&gt;")
    return text.replace("|", "\\|").replace("\r\n", " ").replace("\n", " ").replace("\r", " ")
