import pytest

import lumo
from sample import CODES, GROUPS, SAMPLE, UNITS


@pytest.fixture(scope="session")
def data():
    return lumo.read_coded(SAMPLE)


@pytest.fixture(scope="session")
def acc(data):
    return lumo.accumulate(data, units=UNITS, conversation="conversation", codes=CODES)


@pytest.fixture(scope="session")
def models(acc):
    return {"svd": lumo.Model(acc, dims=3), "group": lumo.Model(acc, dims=3, rotation=GROUPS)}
