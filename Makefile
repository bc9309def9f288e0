# Everything lands in .venv; nothing is needed by hand beyond a Python 3.12.
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV := .venv
VPY := $(VENV)/bin/python
DIR ?=

# Python 3.12: $(PYTHON) if given, else the first 3.12 that actually runs.
PYTHON ?= $(shell for p in python3.12 $$(pyenv root 2>/dev/null)/versions/3.12*/bin/python3.12 \
             $$HOME/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do \
             "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null \
             && { command -v "$$p"; break; }; done)

TOOLS := "pybind11>=3,<4" "scikit-build-core>=0.10" "cmake>=3.26" "ninja" \
         "pytest>=8" "pytest-xdist>=3" "hypothesis>=6" "mypy>=1.10" "clang-format>=18"
# Two workers: a test that crashes its worker is reported as failed and the
# run goes on with a new one.
PYTEST := $(VPY) -m pytest -n 2
SOURCES := CMakeLists.txt pyproject.toml $(wildcard catalog/* python/* stubs/libtarnex-stubs/*)

.PHONY: venv build run test test-asan test-tsan bench format clean

$(VENV)/.tools: Makefile
	@test -n "$(PYTHON)" || { echo "Python 3.12 not found; set PYTHON=/path/to/python3.12" >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q $(TOOLS)
	touch $@

venv: $(VENV)/.tools

$(VENV)/.built: $(VENV)/.tools $(SOURCES)
	$(VPY) -m pip install -q --no-build-isolation --no-deps .
	touch $@

build: $(VENV)/.built

run: build
	$(VPY) examples/report.py $(if $(DIR),"$(DIR)")

test: build
	$(PYTEST)

# The same suite against a build with AddressSanitizer and UBSan. The runtime
# is preloaded into the interpreter, which is not itself instrumented.
ASAN_BUILD := build/asan
test-asan: venv
	$(VENV)/bin/cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIBTARNEX_SANITIZE=ON \
	  -DSKBUILD_PROJECT_NAME=libtarnex -DSKBUILD_PROJECT_VERSION=0.1.0 \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir) >/dev/null
	$(VENV)/bin/cmake --build $(ASAN_BUILD)
	LIBTARNEX_PATH=$(abspath $(ASAN_BUILD)) \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PYTEST) -p no:cacheprovider

# The catalog's native tests, the parallel walk above all, under ThreadSanitizer.
test-tsan: build
	LIBTARNEX_NATIVE_SANITIZER=thread $(VPY) -m pytest -p no:cacheprovider tests/test_native.py

# scandir-rs is pinned so that runs compare like with like; fd is measured
# when installed (apt-get install fd-find), and cold scans need root.
bench: build
	$(VPY) -m pip install -q "matplotlib>=3.8" "scandir-rs==2.10.1"
	$(VPY) bench/bench.py $(BENCH_ARGS)
	$(VPY) bench/readme_table.py

format: venv
	$(VENV)/bin/clang-format -i catalog/*.cpp catalog/*.h python/*.cpp

clean:
	rm -rf build $(VENV)
