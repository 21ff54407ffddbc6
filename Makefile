# liblumo: the project's verbs. `make demo` and `make test` set up everything they need.
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
BUILD_DIR ?= build/py
APT_PACKAGES := libarmadillo-dev libopenblas-dev libgtest-dev libbenchmark-dev valgrind cmake g++ make chromium chromium-driver
PIP_DEPS := scikit-build-core nanobind ninja numpy scipy pandas pyarrow tqdm threadpoolctl 'dask[dataframe]' distributed pytest pytest-xdist hypothesis matplotlib mypy statsmodels plotly jinja2 selenium
# The compiled parts: a change rebuilds them. The Python sources of lumo are
# installed in editable mode, so an edit is what the next run imports.
NATIVE_SOURCES := $(shell find liblumo bindings tests/cpp cmake -type f 2>/dev/null) CMakeLists.txt pyproject.toml
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: demo test test-cpp test-python test-sanitize test-tsan test-leaks test-valgrind bench build setup clean

## demo: analyse the sample coded-discourse file with the lumo command line and print the report
demo: build
	$(VENV)/bin/lumo analyze examples/sample_discourse.csv --units class student \
	  --conversation conversation --codes Question Hypothesis Data Graph Evidence Claim \
	  Agreement Challenge Revision Summary --compare class "Class A" "Class B" --time session \
	  --out demo-output

## test: run the C++ tests (CTest) and the Python tests (pytest)
test: test-cpp test-python

## test-cpp: GoogleTest suite under CTest
test-cpp: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

## test-python: pytest suite against the source tree (editable install) and the built extension
# A worker per core (pytest-xdist), a test file to a worker: a module's fixtures are made once.
PYTEST_WORKERS := -n auto --dist loadfile
test-python: build
	$(PY) -P -m pytest -q $(PYTEST_WORKERS)

## test-sanitize: C++ and Python tests against an ASan + UBSan build of the library and extension
SAN_DIR := build/sanitize
# Beyond -fsanitize=undefined: double → integer conversions out of range, and
# libstdc++'s own bounds checks (std::vector, std::string, …).
SAN_EXTRA_FLAGS := -fsanitize=float-cast-overflow -D_GLIBCXX_ASSERTIONS
# pytest captures Python-level output only (--capture=sys): a sanitizer report,
# written to file descriptor 2 just before it aborts the run, stays visible.
# Tests of Python-level behaviour (the browser page, figures, the command line's processes,
# typing, layout, Dask clusters, the null calibration of the tests): their native calls are
# the ones the other tests make directly, so under the sanitizers they would only add
# minutes. `make test` runs them all.
SAN_PYTHON_ONLY := $(addprefix tests/python/package/,report/test_html.py plot/test_figures.py \
  test_typing.py test_docs.py test_layout.py cli/test_child.py io/test_folders.py \
  cli/test_command.py accumulation/test_dask.py stats/test_calibration.py)
SAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
# -O1 and line tables only (-g1): the reports keep their file:line stacks, and the
# instrumented build compiles in about half the time of -O2 -g.
test-sanitize: setup
	cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	  -DCMAKE_CXX_FLAGS="$(SAN_EXTRA_FLAGS)" \
	  -DLUMO_BUILD_TESTS=ON -DLUMO_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	cmake --build $(SAN_DIR)
	ctest --test-dir $(SAN_DIR) --output-on-failure -j2 -E cpp_package_consumer
	# The package as the instrumented build sees it: the lumo sources beside its own _native.
	rm -rf $(SAN_DIR)/pkg && mkdir -p $(SAN_DIR)/pkg/lumo
	ln -s $(filter-out %/__pycache__,$(wildcard $(abspath lumo)/*)) $(abspath $(SAN_DIR))/lumo/_native*.so $(SAN_DIR)/pkg/lumo/
	LD_PRELOAD="$(SAN_PRELOAD)" ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  SKBUILD_EDITABLE_SKIP=$(abspath $(BUILD_DIR)) LUMO_SANITIZED=$(abspath $(SAN_DIR)) \
	  PYTHONPATH=$(abspath $(SAN_DIR))/pkg:$(abspath $(SAN_DIR)) $(PY) -P -m pytest -q -p no:cacheprovider --capture=sys $(PYTEST_WORKERS) \
	  $(addprefix --ignore=,$(SAN_PYTHON_ONLY))

## test-tsan: the C++ thread tests under ThreadSanitizer (data races, not only differing bits)
TSAN_DIR := build/tsan
test-tsan: setup
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
	  -DLUMO_BUILD_TESTS=ON -DLUMO_BUILD_PYTHON=OFF >/dev/null
	cmake --build $(TSAN_DIR) --target lumo_tests
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_DIR)/tests/cpp/lumo_tests --gtest_filter='Threads*'

## test-leaks: call every function 100,000 times and check that resident memory stays flat
test-leaks: build
	LUMO_LEAK_ROUNDS=100000 $(PY) -P -m pytest -q -p no:cacheprovider tests/python/numerics/test_leaks.py

## test-valgrind: valgrind memcheck over the C++ tests: no errors, no definite leaks
test-valgrind: build
	@command -v valgrind >/dev/null || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq valgrind; }
	OPENBLAS_NUM_THREADS=1 valgrind -q --error-exitcode=1 --leak-check=full \
	  --errors-for-leak-kinds=definite --show-leak-kinds=definite \
	  $(BUILD_DIR)/tests/cpp/lumo_tests --gtest_brief=1

## bench: time every function and the package's accumulation against the NumPy/SciPy/pandas code they replace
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

$(VENV)/.deps-ok: build/.apt-ok Makefile
	@[ -x $(PY) ] || python3 -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $(PIP_DEPS)
	@touch $@

$(VENV)/.lumo-installed: $(VENV)/.deps-ok $(NATIVE_SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps \
	  -Cbuild-dir=$(BUILD_DIR) -Ccmake.define.LUMO_BUILD_TESTS=ON --editable .
	@touch $@

## clean: remove build products (keeps the virtual environment)
clean:
	rm -rf build demo-output numerics-demo-output $(VENV)/.lumo-installed
