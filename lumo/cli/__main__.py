"""``python -m lumo.cli``: the command line."""
import sys

from .command import main

if __name__ == "__main__":
    sys.exit(main())
