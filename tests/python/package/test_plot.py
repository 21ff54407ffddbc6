"""Every picture renders, on the Axes it is given."""
import pytest

import lumo


def test_every_picture_renders(models):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    m = models["group"]
    fig, axes = plt.subplots(2, 3)
    drawn = [
        lumo.plot.points(m, by="class", ax=axes[0, 0]),
        lumo.plot.points(m, ax=axes[0, 1]),
        lumo.plot.network(m, unit=("Class A", "A01"), ax=axes[0, 2]),
        lumo.plot.network(m, by="class", group="Class B", ax=axes[1, 0]),
        lumo.plot.network(m, by="class", difference=("Class A", "Class B"), ax=axes[1, 1]),
        lumo.plot.trajectories(m, time="session", by="class", ax=axes[1, 2]),
    ]
    assert drawn == list(axes.ravel())
    assert all(ax.has_data() for ax in drawn)
    assert len(axes[1, 1].collections[0].get_segments()) == 45
    plt.close(fig)
    with pytest.raises(ValueError, match="at most one"):
        lumo.plot.network(m, unit=("Class A", "A01"), by="class", group="Class B")
