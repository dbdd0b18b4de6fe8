# Set-up, build, demo and tests. Every target creates the virtual environment when it is missing.
PYTHON ?= python3
VENV   ?= .venv
BIN    := $(VENV)/bin
DEPS   := $(VENV)/.deps-installed

.PHONY: all install demo test test-quick bench sanitize clean leaks fuzz

all: install

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)

# pyproject.toml holds the requirements as ranges (build, run time, extras); constraints.txt pins
# the exact versions of the tested set, the one home of the pins.
$(DEPS): pyproject.toml constraints.txt | $(BIN)/python
	$(BIN)/python -m pip install --quiet --upgrade "pip>=24"
	$(BIN)/python tools/requirements.py > $(VENV)/requirements.txt
	$(BIN)/python -m pip install -c constraints.txt -r $(VENV)/requirements.txt
	touch $@

# The build dir under build/ persists, so only changed sources recompile.
install: $(DEPS)
	$(BIN)/python -m pip install --quiet --no-build-isolation --no-deps .

demo: install
	mkdir -p out
	$(BIN)/python -m corvane_kit demo --plot out/corvane-demo.png

# The suite runs over the free cores (at most 8 workers: each one imports TensorFlow).
test: install
	$(BIN)/python -m pytest -n auto --maxprocesses 8

bench: install
	$(BIN)/python bench/run_all.py

clean:
	rm -rf build $(VENV)

# AddressSanitizer + UBSan build in .venv-asan (build dir build/asan), then the whole suite with the
# sanitizer runtime preloaded; tools/sanitize.sh says how. Pytest arguments: make sanitize ARGS=...
sanitize:
	tools/sanitize.sh $(ARGS)

# Reference and memory growth per call of every function, good and failing inputs (prints figures,
# exits 1 past the thresholds); bench/leak_check.py --help for sizes.
leaks: install
	$(BIN)/python bench/leak_check.py $(ARGS)

# Long fuzzing of the native text handling against the host's own tools (prints executions, time).
fuzz: install
	$(BIN)/python bench/fuzz_long.py $(ARGS)
