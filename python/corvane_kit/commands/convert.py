"""`corvane-kit convert`: a model document whose network Keras 3 wrote, in the Keras 2 form."""

from __future__ import annotations

import sys
from pathlib import Path

from corvane_kit.commands import Refused, writable_target

DESCRIPTION = (
    "Write the model document IN with its network definition in the Keras 2 form the module "
    "builds (weights and scalers unchanged) to OUT. A document already in that form is written as "
    "it is. Layers or options without a Keras 2 form are listed, one line each, and nothing is "
    "written."
)


def add_arguments(convert) -> None:
    convert.add_argument("input", metavar="IN.json", help="model document to convert")
    convert.add_argument("output", metavar="OUT.json", help="file to write")


def run(args) -> int:
    from corvane_kit.files import read_bytes
    from corvane_kit.model_document import ModelDocumentError, convert_document

    writable_target("OUT.json", args.output)
    try:
        text = convert_document(read_bytes(args.input, "model document"))
    except ModelDocumentError as e:
        for p in e.problems:
            print(f"{args.input}: {p}", file=sys.stderr)
        return 1
    try:
        Path(args.output).write_text(text, encoding="utf-8")
    except OSError as e:
        raise Refused(f"{args.output}: cannot write the converted document: {e.strerror or e}") from None
    print(f"{args.output}: written")
    return 0
