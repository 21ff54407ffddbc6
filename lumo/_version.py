"""The installed package's version (a leaf, so any module may ask for it)."""
from importlib.metadata import PackageNotFoundError, version as _version

try:
    __version__ = _version("lumo")
except PackageNotFoundError:        # running from a source tree
    __version__ = "0+unknown"
