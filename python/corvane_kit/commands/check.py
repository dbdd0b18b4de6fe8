"""`corvane-kit check`: a model document's faults, listed before it is used."""

from __future__ import annotations

DESCRIPTION = (
    "Check a model document: members, weight count and shapes against the definition, scaler "
    "records, and that Keras can build it."
)


def add_arguments(check) -> None:
    check.add_argument("model", help="model document (JSON)")


def run(args) -> int:
    from corvane_kit import keras2
    from corvane_kit.deployment import quiet_import
    from corvane_kit.files import read_bytes
    from corvane_kit.model_document import check_document

    quiet_import(keras2.tensorflow)
    problems = check_document(read_bytes(args.model, "model document"))
    if problems:
        print(f"{args.model}: {len(problems)} problem(s)")
        for p in problems:
            print(f"  - {p}")
        return 1
    print(f"{args.model}: ok")
    return 0
