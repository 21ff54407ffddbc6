"""Coded lines in: reading a file or frame, checking its columns (:mod:`.read`),
finding nested codes (:mod:`.nested`) and naming groups of units (:mod:`.groups`)."""
from .nested import Nesting, nesting
from .read import read_coded

__all__ = ["read_coded", "nesting", "Nesting"]
