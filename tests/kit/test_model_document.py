"""Model-document tools on a good document and on each kind of broken one."""

import json
from importlib import resources

import numpy as np
import pytest

from corvane_kit import keras2
from corvane_kit.model_document import ModelDocumentError, build_document, check_document, read_document

SAMPLE = resources.files("corvane_kit").joinpath("data/debutanizer_model.json").read_text()


def test_build_and_read_back_round_trip():
    from sklearn.preprocessing import MinMaxScaler

    tf = keras2.tensorflow()
    model = tf.keras.Sequential([tf.keras.layers.Input(shape=(2,)), tf.keras.layers.Dense(1)])
    x, y = np.array([[0.0, 1.0], [2.0, 5.0]]), np.array([[1.0], [3.0]])
    text = build_document(model, MinMaxScaler().fit(x), MinMaxScaler().fit(y))
    doc = read_document(text)
    assert (doc.inputs, doc.outputs) == (2, 1)
    assert doc.mms1["scale_"] == [0.5, 0.25] and doc.mms2["min_"] == [-0.5]
    assert [np.shape(w) for w in doc.weight] == [(2, 1), (1,)]
    assert check_document(text) == []


def broken(change):
    doc = json.loads(SAMPLE)
    change(doc)
    return json.dumps(doc)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("not json", "not JSON"),
        ("[1, 2]", "the document is a JSON list, not an object"),
        (broken(lambda d: d.pop("mms2")), 'member "mms2" is missing'),
        (broken(lambda d: d["weight"].pop()), '"weight" holds 5 arrays, the network needs 6'),
        (
            broken(lambda d: d["weight"].__setitem__(0, [[0.0] * 16] * 6)),
            '"weight"[0] has shape [6, 16], the network needs [7, 16]',
        ),
        (broken(lambda d: d["mms1"].pop("scale_")), '"mms1" lacks "scale_"'),
        (
            broken(lambda d: d["mms1"].__setitem__("min_", [0.0] * 6)),
            '"mms1"."min_" has 6 entries, the network has 7',
        ),
        (broken(lambda d: d["mms2"].__setitem__("scale_", [0.0])), '"mms2"."scale_" holds 0'),
        (
            broken(lambda d: d["filename"].__setitem__("class_name", "NoSuchModel")),
            "the installed Keras cannot build the definition",
        ),
        (broken(lambda d: d.__setitem__("filename", "text")), '"filename" is not a JSON object'),
    ],
)
def test_check_names_each_fault(text, expected):
    problems = check_document(text)
    assert any(expected in p for p in problems), problems


def test_read_rejects_missing_members():
    with pytest.raises(ModelDocumentError) as info:
        read_document('{"weight": []}')
    assert info.value.problems == [
        'member "filename" is missing',
        'member "mms1" is missing',
        'member "mms2" is missing',
    ]
