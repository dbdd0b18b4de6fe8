"""MkDocs hooks of the documentation site (mkdocs.yml): the top-level CHANGELOG.md is served as the
page changelog.md, so that it has one home outside docs/."""

from pathlib import Path

from mkdocs.structure.files import File

CHANGELOG = Path(__file__).resolve().parent.parent / "CHANGELOG.md"


def on_files(files, config):
    files.append(File.generated(config, "changelog.md", abs_src_path=str(CHANGELOG)))
    return files
