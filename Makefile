# liblumo: the project's verbs. `make demo` and `make test` set up everything they need.
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
BUILD_DIR ?= build/py
APT_PACKAGES := libarmadillo-dev libopenblas-dev libgtest-dev libbenchmark-dev cmake g++ make
PIP_DEPS := scikit-build-core nanobind ninja numpy scipy pandas pytest hypothesis matplotlib mypy
SOURCES := $(shell find liblumo bindings tests/cpp cmake -type f 2>/dev/null) CMakeLists.txt pyproject.toml
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: demo test test-cpp test-python test-sanitize bench build setup clean

## demo: run the end-to-end example analysis
demo: build
	$(PY) examples/demo.py

## test: run the C++ tests (CTest) and the Python tests (pytest)
test: test-cpp test-python

## test-cpp: GoogleTest suite under CTest
test-cpp: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

## test-python: pytest suite against the installed extension
test-python: build
	$(PY) -m pytest -q

## test-sanitize: C++ and Python tests against an ASan + UBSan build of the library and extension
SAN_DIR := build/sanitize
SAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
test-sanitize: setup
	cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_SANITIZE=ON \
	  -DLUMO_BUILD_TESTS=ON -DLUMO_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	cmake --build $(SAN_DIR)
	ctest --test-dir $(SAN_DIR) --output-on-failure -j2 -E cpp_package_consumer
	LD_PRELOAD="$(SAN_PRELOAD)" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  PYTHONPATH=$(SAN_DIR) $(PY) -m pytest -q -p no:cacheprovider

## bench: time every function against the NumPy/SciPy/pandas code it replaces
bench: build
	$(PY) bench/run.py

## build: build and install _lumo (and the C++ tests) into the virtual environment
build: $(VENV)/.lumo-installed

## setup: install missing Debian packages and create the virtual environment
setup: build/.apt-ok $(VENV)/.deps-ok

build/.apt-ok:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
	@mkdir -p build && touch $@

$(VENV)/.deps-ok: build/.apt-ok
	@[ -x $(PY) ] || python3 -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $(PIP_DEPS)
	@touch $@

$(VENV)/.lumo-installed: $(VENV)/.deps-ok $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps \
	  -Cbuild-dir=$(BUILD_DIR) -Ccmake.define.LUMO_BUILD_TESTS=ON .
	@touch $@

## clean: remove build products (keeps the virtual environment)
clean:
	rm -rf build demo-output $(VENV)/.lumo-installed
