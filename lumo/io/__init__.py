"""Files lumo writes: whole folders with a manifest, swapped in at once
(:mod:`lumo.io.folders`), and CSV tables as pandas writes them (:mod:`lumo.io.csv`)."""
