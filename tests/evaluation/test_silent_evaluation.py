"""The evaluating functions write nothing to the host's stdout: a host may use it as its data
channel. Run in a fresh interpreter, with stdout a pipe, as such a host would."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

HOST = textwrap.dedent("""
    import json, os, sys
    import numpy as np
    from corvane_kit import data_path, demo
    from corvane_kit.deployment import write_deployment
    from corvane_kit.model_document import read_document
    from corvane_kit.platform import PlantData, SimulatedPlatform

    plant = PlantData.from_table(data_path("debutanizer.txt"), start=demo.START,
                                 period_ms=demo.PERIOD_MS, names=demo.TAGS)
    model_text = data_path("debutanizer_model.json").read_text()
    rng = np.random.default_rng(0)
    x, y = rng.uniform(0.1, 0.9, size=(250, 7)), rng.uniform(0.1, 0.9, size=(250, 1))
    done = []
    with SimulatedPlatform(plant) as platform:
        cfg = platform.config_values()
        folder = "deployment"   # in the host's working folder, the test's own
        write_deployment(folder, cfg["_ULO_IP"], cfg["_CLEAN_IP"])
        sys.path.insert(0, folder)
        import Corvane
        for call in sys.argv[2].split(","):
            doc = read_document(model_text)
            if call == "main":
                r = Corvane.main(doc.mms1, doc.mms2, x, y, doc.filename, doc.weight)
            elif call == "test_offline_main":
                r = Corvane.test_offline_main(doc.mms1, doc.mms2, x, y, doc.filename, doc.weight)
            else:
                if call == "clean_main-fallback":
                    platform.set_fault("cleaning", "down")
                r = Corvane.clean_main(demo.evaluation_request(model_text))
                assert r["CleanOrNot"] is (call == "clean_main"), r["CleanOrNot"]
            done.append([call, len(r["reconData"])])
    json.dump(done, open(sys.argv[1], "w"))
    sys.stdout.flush()
    # Control: Keras's own default predict in this same process does reach this stdout.
    os.write(1, b"--control--\\n")
    import tensorflow as tf
    model = tf.keras.models.model_from_json(json.dumps(doc.filename))
    model.predict(np.zeros((3, 7)))
""")


@pytest.mark.parametrize(
    "calls",
    [
        "main",
        "test_offline_main",
        "clean_main",
        "clean_main-fallback",
        "main,test_offline_main,main",
    ],
)
def test_evaluation_writes_nothing_to_stdout(tmp_path, calls):
    done = tmp_path / "done.json"
    # A fresh host: the Keras switch is Corvane's own default, not inherited from this process.
    env = {k: v for k, v in os.environ.items() if k != "TF_USE_LEGACY_KERAS"}
    run = subprocess.run(
        [sys.executable, "-c", HOST, str(done), calls],
        capture_output=True,
        timeout=300,
        cwd=tmp_path,
        env={**env, "TF_CPP_MIN_LOG_LEVEL": "3"},
    )
    assert run.returncode == 0, run.stderr.decode()[-3000:]
    assert [c for c, _ in json.loads(done.read_text())] == calls.split(",")
    before, marker, after = run.stdout.partition(b"--control--\n")
    assert marker and before == b""
    assert after.strip(), "the control predict printed nothing: this capture would miss a bar"
