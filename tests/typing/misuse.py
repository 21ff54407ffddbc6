"""Calls that the stubs must reject (a list is not an array)."""
from _lumo import adjacency, modeling

adjacency.choose_two("three")
modeling.mean_ci([[1.0, 2.0]], conf_level="high")
adjacency.n_connections(4, diagonal=1.5)
