# make demo   build, install and run the demo server with a client
# make test   build, install and run every test (GoogleTest via ctest, then pytest)
# make bench  build, install and run the benchmarks
# make stress build, install and run the long stress tests (pytest -m stress)
# make dev    in-tree build for a quick edit-test loop (PYTHONPATH=python pytest ...)
PYTHON ?= python3
PIP := $(PYTHON) -m pip
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
APT_PACKAGES := build-essential pkg-config libhdf5-dev libgit2-dev libssl-dev libsqlite3-dev \
                libspdlog-dev libasio-dev libmsgpack-cxx-dev libsimdjson-dev libgtest-dev
BUILD_PY := 'scikit-build-core>=0.10' 'pybind11>=3.0' 'cmake>=3.24' ninja
JOBS ?= $(shell nproc)
DEV_BUILD ?= build/dev
# Rebuilds in other work trees reuse compiled objects when ccache is installed.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: demo test bench stress dev deps-sys deps-py install test-cpp test-py clean

deps-sys:
	@if ! dpkg -s $(APT_PACKAGES) >/dev/null 2>&1; then \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $(APT_PACKAGES); \
	fi

deps-py:
	$(PIP) install -q $(BUILD_PY) 'numpy>=1.26' 'zarr>=3' 'scipy>=1.11' 'matplotlib>=3.8' 'xarray>=2024.1' 'pytest>=8' 'h5py>=3.10' 'orjson>=3.9' 'dpath>=2.1' 'pyzmq>=25' 'msgpack>=1.0'

install: deps-sys deps-py
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) install -q --no-build-isolation --no-deps .

test-cpp: deps-sys deps-py
	cmake -S . -B build/cpp -G Ninja -DORVANE_MODULES=OFF -DORVANE_CPP_TESTS=ON >/dev/null
	cmake --build build/cpp -j $(JOBS)
	ctest --test-dir build/cpp --output-on-failure

test-py: install
	cd tests && $(PYTHON) -m pytest -q

test: test-cpp test-py

stress: install
	cd tests && $(PYTHON) -m pytest -q -m stress

demo: install
	$(PYTHON) -m zento.demo

bench: install
	@for b in bench/bench_*.py; do echo "== $$b"; $(PYTHON) $$b || exit 1; done

dev: deps-sys deps-py
	cmake -S . -B $(DEV_BUILD) -G Ninja -DORVANE_INPLACE=ON -DORVANE_CPP_TESTS=ON $(LAUNCHER) \
	  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir) >/dev/null
	cmake --build $(DEV_BUILD) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

clean:
	rm -rf build python/*.so python/orvane/*.so python/orvane/bases/*.so
