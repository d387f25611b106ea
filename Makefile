# make demo   build, install and run the demo server with a client
# make test   build, install and run every test (GoogleTest via ctest, then pytest)
# make bench  build, install and run the benchmarks
# make stress build, install and run the long stress tests (pytest -m stress)
# make dev    in-tree build for a quick edit-test loop (PYTHONPATH=python pytest ...)
# Python packages, the build tools and the package itself go into the project's virtual
# environment .venv (made with the machine's python3), never into the system's interpreter.
PYTHON ?= python3
VENV := $(CURDIR)/.venv
BIN := $(VENV)/bin
PIP := $(BIN)/python -m pip
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# Debian's own python3 makes virtual environments only with its pythonX.Y-venv package.
VENV_APT := $(shell $(PYTHON) -c 'import ensurepip' 2>/dev/null || \
              $(PYTHON) -c 'import sys; print("python%d.%d-venv" % sys.version_info[:2])')
# zsh: the tests read the command's zsh completion script with it
APT_PACKAGES := build-essential pkg-config libhdf5-dev libgit2-dev libssl-dev libsqlite3-dev \
                libspdlog-dev libasio-dev libmsgpack-cxx-dev libsimdjson-dev libgtest-dev libpq-dev \
                libre2-dev postgresql chromium zsh ccache $(VENV_APT)
# What the Makefile's own CMake runs use; the package's requirements come from pyproject.toml.
TOOLS := 'cmake>=3.24' ninja
CMAKE := $(BIN)/cmake -G Ninja -DCMAKE_MAKE_PROGRAM=$(BIN)/ninja
JOBS ?= $(shell nproc)
DEV_BUILD ?= build/dev
# Rebuilds in other work trees and clones reuse compiled objects when ccache is installed.
# Looked up when a recipe runs, after deps-sys installed it: the C++ tests' build of the core then
# fills the cache that the package's build of the same sources reads, on a fresh machine too.
CCACHE = $(shell command -v ccache)
export CCACHE_BASEDIR := $(CURDIR)
LAUNCHER = $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# The extras of pyproject.toml each goal installs.
EXTRAS :=
test test-py stress dev: EXTRAS := test
bench: EXTRAS := bench

.PHONY: demo test bench stress dev deps-sys deps-py install test-cpp test-py clean

deps-sys:
	@if ! dpkg -s $(APT_PACKAGES) >/dev/null 2>&1; then \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $(APT_PACKAGES); \
	fi

$(BIN)/python: | deps-sys
	$(PYTHON) -m venv $(VENV)

deps-py: $(BIN)/python
	$(BIN)/python tools/requirements.py $(EXTRAS) | $(PIP) install -q $(TOOLS) -r /dev/stdin

install: deps-py
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(if $(CCACHE),CMAKE_CXX_COMPILER_LAUNCHER=ccache) \
	  $(PIP) install -q --no-build-isolation '.$(if $(EXTRAS),[$(EXTRAS)])'

test-cpp: deps-py
	$(CMAKE) -S . -B build/cpp -DORVANE_MODULES=OFF -DORVANE_CPP_TESTS=ON $(LAUNCHER) >/dev/null
	$(BIN)/cmake --build build/cpp -j $(JOBS)
	$(BIN)/ctest --test-dir build/cpp --output-on-failure

test-py: install
	cd tests && $(BIN)/python -m pytest -q

test: test-cpp test-py

stress: install
	cd tests && $(BIN)/python -m pytest -q -s -m stress

demo: install
	$(BIN)/python -m zento.demo

bench: install
	@for b in bench/bench_*.py; do echo "== $$b"; $(BIN)/python $$b || exit 1; done

dev: deps-py
	$(CMAKE) -S . -B $(DEV_BUILD) -DORVANE_INPLACE=ON -DORVANE_CPP_TESTS=ON $(LAUNCHER) \
	  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF -DPython_EXECUTABLE=$(BIN)/python \
	  -Dpybind11_DIR=$$($(BIN)/python -m pybind11 --cmakedir) >/dev/null
	$(BIN)/cmake --build $(DEV_BUILD) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

clean:
	rm -rf build python/*.so python/*.pyi python/orvane/*.so python/orvane/*.pyi \
	  python/orvane/bases/*.so python/orvane/bases/*.pyi
