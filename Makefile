# Set-up, build, demo and tests. Every target creates the virtual environment when it is missing.
PYTHON ?= python3
VENV   ?= .venv
BIN    := $(VENV)/bin
DEPS   := $(VENV)/.deps-installed

.PHONY: all install demo test test-quick bench sanitize clean

all: install

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)

# Pins live in pyproject.toml alone; this reads the build requirements, the run-time
# dependencies and the extras from there.
$(DEPS): pyproject.toml | $(BIN)/python
	$(BIN)/python -m pip install --quiet --upgrade "pip>=24"
	$(BIN)/python -m pip install $$($(BIN)/python tools/pins.py)
	touch $@

# The build dir under build/ persists, so only changed sources recompile.
install: $(DEPS)
	$(BIN)/python -m pip install --quiet --no-build-isolation --no-deps .

demo: install
	$(BIN)/python -m corvane_kit demo

test: install
	$(BIN)/python -m pytest

bench: install
	$(BIN)/python bench/run_all.py

clean:
	rm -rf build $(VENV)
