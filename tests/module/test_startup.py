"""Import-time behaviour: bindings, the process environment, and failing start-ups."""

import os
import pathlib
import subprocess
import sys
import textwrap

import Corvane

import pytest

DEPLOY = pathlib.Path(__file__).resolve().parents[1] / "deploy"

BOUND = [
    "os",
    "time",
    "json",
    "requests",
    "np",
    "tf",
    "backend",
    "Lutrine",
    "MinMaxScaler",
    "load_model",
    "model_from_json",
    "config",
    "get_history_value",
    "rmse",
    "main",
    "test_offline_main",
    "isnumber",
    "clean_main",
]


def test_namespace_holds_the_bindings_in_start_up_order():
    names = [n for n in vars(Corvane) if not n.startswith("__")]
    assert names == BOUND


def test_bindings_are_the_libraries():
    import numpy
    import requests
    import sklearn.preprocessing
    import tensorflow

    import config
    import Lutrine

    assert Corvane.np is numpy and Corvane.requests is requests and Corvane.tf is tensorflow
    assert Corvane.MinMaxScaler is sklearn.preprocessing.MinMaxScaler
    assert Corvane.config is config and Corvane.Lutrine is Lutrine
    assert Corvane.backend is tensorflow.keras.backend


def test_keras_is_the_keras_2_api():
    # Stored documents are Keras 2 JSON: model_from_json must be tf-keras's, not Keras 3's.
    assert Corvane.model_from_json.__module__.startswith("tf_keras.")
    assert Corvane.load_model.__module__.startswith("tf_keras.")
    assert Corvane.backend.__name__.startswith("tf_keras.")


def run_import(tmp_path, deploy_files, env_extra=None, code="import Corvane"):
    # scikit-learn itself defaults KMP_DUPLICATE_LIB_OK during the imports; a preset value shows
    # whether start-up reached its own assignment.
    env_extra = {"KMP_DUPLICATE_LIB_OK": "preset", **(env_extra or {})}
    for name, text in deploy_files.items():
        (tmp_path / name).write_text(text)
    env = {k: v for k, v in os.environ.items() if k not in ("KMP_DUPLICATE_LIB_OK", "TF_USE_LEGACY_KERAS")}
    env.update(env_extra or {})
    env["PYTHONPATH"] = str(tmp_path)
    script = textwrap.dedent(f"""
        import os, sys, traceback
        try:
            {code}
        except BaseException as e:
            print("FAILED", type(e).__name__, e)
            print("".join(traceback.format_exception(e)))
        print("KMP", os.environ.get("KMP_DUPLICATE_LIB_OK"))
        print("LEGACY", os.environ.get("TF_USE_LEGACY_KERAS"))
        print("LOADED", "Corvane" in sys.modules)
    """)
    out = subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120, cwd=tmp_path
    )
    return out.stdout


GOOD = {"config.py": "_ULO_IP = '127.0.0.1'\n_CLEAN_IP = '127.0.0.1:1'\n", "Lutrine.py": ""}


@pytest.mark.parametrize(
    "missing, message",
    [
        ("Lutrine.py", "FAILED ModuleNotFoundError No module named 'Lutrine'"),
        ("config.py", "FAILED ModuleNotFoundError No module named 'config'"),
    ],
)
def test_missing_sibling_module_fails_the_import(tmp_path, missing, message):
    files = {k: v for k, v in GOOD.items() if k != missing}
    out = run_import(tmp_path, files)
    assert message in out
    assert "in init Corvane" in out
    assert "KMP preset" in out
    assert "LOADED False" in out


def test_failing_sibling_module_keeps_its_exception(tmp_path):
    out = run_import(tmp_path, {**GOOD, "Lutrine.py": "raise RuntimeError('lutrine broke')\n"})
    assert "FAILED RuntimeError lutrine broke" in out
    assert "in init Corvane" in out and "KMP preset" in out


def test_successful_import_sets_the_environment(tmp_path):
    out = run_import(tmp_path, GOOD, {"KMP_DUPLICATE_LIB_OK": "FALSE"})
    assert "FAILED" not in out
    assert "KMP TRUE" in out and "LEGACY 1" in out


KERAS_ADVICE = (
    "import Corvane before TensorFlow, or set TF_USE_LEGACY_KERAS=1 before TensorFlow is first imported"
)


@pytest.mark.parametrize(
    "code, env, legacy",
    [
        # A host that loaded TensorFlow first got Keras 3 behind tensorflow.keras.
        ("import tensorflow; import Corvane", {}, "None"),
        # A deployment that switched the legacy Keras off keeps its value and gets the refusal.
        ("import Corvane", {"TF_USE_LEGACY_KERAS": "0"}, "0"),
        # The module is discarded: a second attempt fails the same way instead of finding half of it.
        (
            "import tensorflow\n            try:\n                import Corvane\n"
            "            except ImportError:\n                pass\n            import Corvane",
            {},
            "None",
        ),
    ],
)
def test_keras_3_behind_tensorflow_keras_is_refused(tmp_path, code, env, legacy):
    out = run_import(tmp_path, GOOD, env, code=code)
    assert (
        "FAILED ImportError Corvane needs the Keras 2 API behind tensorflow.keras, but it is keras 3." in out
    )
    assert KERAS_ADVICE in out
    assert "in init Corvane" in out
    assert "KMP preset" in out and "LOADED False" in out
    assert f"LEGACY {legacy}" in out


@pytest.mark.parametrize(
    "code, env",
    [
        # TensorFlow loaded first, but with the switch on: Keras 2 is there, nothing is refused.
        ("import tensorflow; import Corvane", {"TF_USE_LEGACY_KERAS": "1"}),
        ("import Corvane", {"TF_USE_LEGACY_KERAS": "True"}),
    ],
)
def test_keras_2_chosen_by_the_deployment_is_served(tmp_path, code, env):
    out = run_import(tmp_path, GOOD, env, code=code + "; print('MFJ', Corvane.model_from_json.__module__)")
    assert "FAILED" not in out
    assert "MFJ tf_keras." in out and "KMP TRUE" in out
    assert f"LEGACY {env['TF_USE_LEGACY_KERAS']}" in out


def test_config_without_history_address_imports_and_fails_only_the_call(tmp_path):
    out = run_import(
        tmp_path,
        {**GOOD, "config.py": "_CLEAN_IP = 'x'\n"},
        code="import Corvane; Corvane.get_history_value('a', 'b,c', 1, '0')",
    )
    assert "KMP TRUE" in out
    assert "FAILED AttributeError module 'config' has no attribute '_ULO_IP'" in out
    assert "in Corvane.get_history_value" in out
    assert "LOADED True" in out


def test_missing_member_is_an_import_error_naming_it(tmp_path):
    # A sklearn.preprocessing without MinMaxScaler, shadowing the real package.
    pkg = tmp_path / "sklearn"
    (pkg / "preprocessing").mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "preprocessing" / "__init__.py").write_text("")
    out = run_import(tmp_path, GOOD)
    assert "FAILED ImportError cannot import name MinMaxScaler" in out
    assert "in init Corvane" in out and "KMP preset" in out


def test_only_the_init_function_is_exported():
    nm = subprocess.run(
        ["nm", "-D", "--defined-only", Corvane.__file__], capture_output=True, text=True, check=True
    )
    symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_Corvane"]


def test_failing_tensorflow_import_keeps_its_exception_and_names_the_fix(tmp_path):
    # A TensorFlow that breaks at import the way real releases do beside a NumPy newer than they
    # support (a library error that names neither package).
    (tmp_path / "tensorflow").mkdir()
    (tmp_path / "tensorflow" / "__init__.py").write_text(
        "raise AttributeError(\"'builtin_function_or_method' object has no attribute '_tf_api_names'\")\n"
    )
    out = run_import(tmp_path, GOOD)
    assert "FAILED AttributeError 'builtin_function_or_method' object has no attribute '_tf_api_names'" in out
    assert "in init Corvane" in out and "KMP preset" in out and "LOADED False" in out
    from importlib import metadata

    wanted = {r.split(";")[0] for r in metadata.requires("corvane")}
    numpy_range = next(r for r in wanted if r.startswith("numpy"))
    tensorflow_range = next(r for r in wanted if r.startswith("tensorflow"))
    assert (
        f"Corvane: TensorFlow {metadata.version('tensorflow')} failed to import beside NumPy "
        f"{metadata.version('numpy')} (tf-keras {metadata.version('tf-keras')})."
    ) in out
    assert f'Fix: pip install "{numpy_range}" "{tensorflow_range}"' in out
