"""The documentation says what is true: the reference pages (one per
function, linked from the README) give the output they show, every Python
snippet of README.md, docs/ and examples/*.md runs as written, every make
target they name exists, and every file of the repository they point to is
there."""

import doctest
import re
import subprocess
import sys
from pathlib import Path

import pytest

import ondulix

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
PAGES += sorted((ROOT / "examples").glob("*.md"))

# A fenced block, with the line before it (where a skip comment goes).
FENCE = re.compile(r"(?:^([^\n]*)\n)?^```(\w*)\n(.*?)^```$", re.M | re.S)
SKIP = re.compile(r"<!--\s*skip:(.*?)-->")
LINK = re.compile(r"\]\(([^)\s]+)\)")
CODE_SPAN = re.compile(r"`([^`\n]+)`")
# make, its variables before the target (VAR=value) and the target itself.
MAKE = re.compile(r"(?:^|[\s;&|(])make((?:\s+[A-Z_]+=\S*)*)\s+([a-z][a-z0-9-]*)")


def blocks(page):
    """(language, code, the line before the fence, line number) of every
    fenced block of page."""
    text = page.read_text()
    for match in FENCE.finditer(text):
        line = text.count("\n", 0, match.start(2)) + 1
        yield match[2], match[3], match[1] or "", line


def python_blocks():
    for page in PAGES:
        for language, code, before, line in blocks(page):
            if language == "python":
                name = f"{page.relative_to(ROOT)}:{line}"
                skip = SKIP.fullmatch(before.strip())
                marks = [pytest.mark.skip(reason=skip[1].strip())] if skip else []
                yield pytest.param(code, id=name, marks=marks)


def prose(page):
    """The page without its fenced blocks."""
    return FENCE.sub(lambda m: m[1] or "", page.read_text())


def make_targets():
    """The targets `make help` lists."""
    out = subprocess.run(
        ["make", "help"], cwd=ROOT, capture_output=True, text=True, timeout=60, check=True
    ).stdout
    return {line.split()[0] for line in out.splitlines()[1:] if line.startswith("  ")}


def slug(heading):
    """The anchor GitHub gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(page):
    return {slug(h) for h in re.findall(r"^#+ (.*)$", prose(page), re.M)}


@pytest.mark.parametrize("name", ondulix.__all__)
def test_reference_page_examples_run_as_shown(name):
    page = ROOT / "docs" / f"{name}.md"
    assert f"(docs/{name}.md)" in (ROOT / "README.md").read_text()
    text = page.read_text()
    assert text.startswith(f"# `ondulix.{name}`\n")

    test = doctest.DocTestParser().get_doctest(text, {}, page.name, str(page), 0)
    assert len(test.examples) >= 3
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)


@pytest.mark.parametrize("code", list(python_blocks()))
def test_python_snippet_runs_as_written(code, tmp_path):
    # As a reader would run it: saved as a script, run from an empty
    # directory (what a snippet writes stays there).
    script = tmp_path / "snippet.py"
    script.write_text(code)
    proc = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=600
    )
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]


def test_every_skip_has_a_reason_and_a_python_block():
    for page in PAGES:
        above_python = {b for language, _, b, _ in blocks(page) if language == "python"}
        for line in page.read_text().splitlines():
            skip = SKIP.fullmatch(line.strip())
            if skip:
                where = f"{page.relative_to(ROOT)}: {line}"
                assert skip[1].strip(), f"{where}: a skip says why"
                assert line in above_python, f"{where}: a skip stands just above a python block"


def test_make_commands_name_targets_that_make_help_lists():
    targets = make_targets()
    named = []
    for page in PAGES:
        shell = [code for language, code, _, _ in blocks(page) if language == "sh"]
        inline = [span for span in CODE_SPAN.findall(prose(page)) if span.startswith("make ")]
        for command in shell + inline:
            named += [(page.relative_to(ROOT), m[2]) for m in MAKE.finditer(command)]
    assert {target for _, target in named} >= {"demo", "test", "wheels", "help"}
    unknown = [(str(page), target) for page, target in named if target not in targets]
    assert not unknown, f"not targets of `make help`: {unknown}"


# Top-level entries a path of the documentation may start with and that a
# clone has; build/, dist/, .venv/ and .nox/ are made by the make targets.
TRACKED_TOP = {"src", "tests", "docs", "examples", "bench", "python", ".ci"}


def pointed_to(page):
    """(path as written, where it must be, anchor) for every link to a file
    of the repository, and every path under one of its directories in
    backticks or in a shell command."""
    for target in LINK.findall(prose(page)):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        yield target, (page.parent / path).resolve() if path else page, anchor
    shell = [code for language, code, _, _ in blocks(page) if language == "sh"]
    for word in CODE_SPAN.findall(prose(page)) + " ".join(shell).split():
        path = re.sub(r"(::\S*|:\d+)$", "", word.strip("\"'").rstrip(",;)"))
        if " " not in path and path.split("/")[0] in TRACKED_TOP and "/" in path:
            yield word, ROOT / path, ""


def test_files_and_anchors_the_documentation_points_to_exist():
    missing = []
    for page in PAGES:
        for written, path, anchor in pointed_to(page):
            if "*" in path.name or "<" in path.name:
                found = any(path.parent.glob(re.sub(r"<[^>]*>", "*", path.name)))
            else:
                found = path.exists()
            if not found:
                missing.append(f"{page.relative_to(ROOT)}: {written}")
            elif anchor and path.suffix == ".md" and anchor not in anchors(path):
                missing.append(f"{page.relative_to(ROOT)}: {written} (no such heading)")
    assert not missing, "\n".join(missing)
