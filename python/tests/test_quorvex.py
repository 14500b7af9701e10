import doctest
import io
import os
import re
import subprocess
import sys
import threading
import time
import _thread

import numpy as np
import pytest

import quorvex
from conftest import EXAMPLES, cli_failure, read_phylip, run_cli, tie_free_matrix

VARIANT_FLAGS = {"sorted": ["-r"], "memory": ["-k", "50"], "disk": ["-d", None], "naive": ["-s"]}


def cli_flags(variant, cache_dir):
    return [cache_dir if flag is None else flag for flag in VARIANT_FLAGS[variant]]


def variant_arguments(variant):
    return {"variant": variant, "memory_share": 0.5} if variant == "memory" else {"variant": variant}


@pytest.mark.parametrize("variant", ["auto", *VARIANT_FLAGS])
def test_matrix_tree_is_the_command_lines(variant, tmp_path):
    names, values = read_phylip(EXAMPLES / "primates7.phy")
    flags = [] if variant == "auto" else cli_flags(variant, tmp_path)
    expected = run_cli(EXAMPLES / "primates7.phy", *flags)
    assert quorvex.nj(values, names, **variant_arguments(variant)) + "\n" == expected
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("example", ["cysprot.sth", "trna5.sth", "protein204.fa"])
@pytest.mark.parametrize("variant", VARIANT_FLAGS)
def test_alignment_tree_is_the_command_lines(example, variant, tmp_path):
    path = EXAMPLES / example
    expected = run_cli(path, *cli_flags(variant, tmp_path))
    assert quorvex.tree(path, **variant_arguments(variant)) + "\n" == expected
    # The same tree from the distances handed over in memory.
    names, matrix = quorvex.distances(str(path))
    assert quorvex.nj(matrix, names, **variant_arguments(variant)) + "\n" == expected


@pytest.mark.parametrize("options, flags", [
    ({}, []),
    ({"model": "jc"}, ["-a", "jc"]),
    ({"fast": False}, ["-f"]),
    ({"sequence_type": "protein"}, ["-t", "p"]),
])
@pytest.mark.parametrize("example", ["cysprot.sth", "trna5.sth"])
def test_distances_are_the_matrix_output(example, options, flags):
    text = run_cli(EXAMPLES / example, "-o", "m", *flags)
    names, matrix = quorvex.distances(EXAMPLES / example, **options)
    assert matrix.dtype == np.float32 and matrix.shape == (len(names), len(names))
    lines = [f"\t{len(names)}"] + [
        name + "\t" + "".join("%.6f " % v for v in row) for name, row in zip(names, matrix.tolist())]
    assert "\n".join(lines) + "\n" == text


def test_sequence_pairs_and_records_read_like_the_file(tmp_path):
    path = EXAMPLES / "cysprot.sth"
    pairs = [(line.split()[0], line.split()[1]) for line in path.read_text().splitlines()
             if line.strip() and not line.startswith(("#", "//"))]
    names, matrix = quorvex.distances(path)
    pair_names, pair_matrix = quorvex.distances(pairs)
    assert pair_names == names and np.array_equal(pair_matrix, matrix)
    assert quorvex.tree(pairs) == quorvex.tree(path)
    Bio = pytest.importorskip("Bio.SeqRecord")
    from Bio.Seq import Seq
    records = [Bio.SeqRecord(Seq(sequence), id=name) for name, sequence in pairs]
    assert quorvex.tree(records) == quorvex.tree(path)


def test_array_layouts_give_one_tree():
    values = tie_free_matrix(40, seed=1)
    expected = quorvex.nj(values)

    class Labelled:  # the shape of scikit-bio's DistanceMatrix
        data = values.astype(np.float32)
        ids = [str(i) for i in range(40)]

    layouts = {
        "float32 C": np.ascontiguousarray(values, np.float32),
        "float32 Fortran": np.asfortranarray(values, np.float32),
        "float64 Fortran": np.asfortranarray(values),
        "strided view": np.kron(values, np.ones((2, 2)))[::2, ::2],
        "big-endian": values.astype(">f8"),
        "nested lists": values.tolist(),
        "labelled object": Labelled(),
    }
    for what, layout in layouts.items():
        assert quorvex.nj(layout) == expected, what
    skbio = pytest.importorskip("skbio")
    assert quorvex.nj(skbio.DistanceMatrix(values, [f"t{i}" for i in range(40)])) == \
        quorvex.nj(values, [f"t{i}" for i in range(40)])


def test_default_names_are_row_numbers_or_ids():
    values = tie_free_matrix(5, seed=2)
    assert sorted(re.findall(r"'([^']*)'", quorvex.nj(values))) == ["0", "1", "2", "3", "4"]

    class Labelled:
        data = values
        ids = ("a", "b", "c", "d", "e")

    assert sorted(re.findall(r"'([^']*)'", quorvex.nj(Labelled()))) == list("abcde")


def splits(tree):
    """Every edge of an unrooted scikit-bio tree as (split of its tips, length)."""
    tips = frozenset(tip.name for tip in tree.tips())
    anchor = min(tips)
    lengths = {}
    for node in tree.traverse(include_self=False):
        below = frozenset(tip.name for tip in node.tips()) if node.children else frozenset([node.name])
        side = tips - below if anchor in below else below
        lengths[side] = lengths.get(side, 0.0) + (node.length or 0.0)
    return lengths


def test_agrees_with_scikit_bio_as_unrooted_trees():
    skbio = pytest.importorskip("skbio", reason="scikit-bio (python3-skbio) is not installed")
    from skbio.tree import nj as skbio_nj
    for n, seed in [(3, 3), (12, 4), (60, 5)]:
        values = tie_free_matrix(n, seed)
        names = [f"t{i}" for i in range(n)]
        ours = splits(skbio.TreeNode.read(io.StringIO(quorvex.nj(values, names))))
        theirs = splits(skbio_nj(skbio.DistanceMatrix(values, names)))
        assert ours.keys() == theirs.keys()
        # Every edge, the one between the last two nodes included.
        for split in theirs:
            assert ours[split] == pytest.approx(theirs[split], rel=1e-3, abs=1e-5)


def test_no_negative_length_is_the_command_lines(tmp_path):
    names, values = read_phylip(EXAMPLES / "primates7.phy")
    values[0, 1] = values[1, 0] = 0.01  # pulls Bovine and Mouse together with a negative length
    path = tmp_path / "m.phy"
    path.write_text(f"{len(names)}\n" + "".join(
        name + " " + " ".join(repr(v) for v in row) + "\n" for name, row in zip(names, values)))
    for variant in VARIANT_FLAGS:
        for flag, adjust in [([], False), (["-n"], True)]:
            expected = run_cli(path, *cli_flags(variant, tmp_path), *flag)
            assert quorvex.nj(values, names, no_negative_length=adjust, **variant_arguments(variant)) + "\n" \
                == expected, (variant, flag)


@pytest.mark.parametrize("variant", ["auto", "memory", "naive"])
def test_bootstrap_is_the_command_lines(variant, tmp_path):
    path = EXAMPLES / "cysprot.sth"
    flags = [] if variant == "auto" else cli_flags(variant, tmp_path)
    # The command line writes an empty line before the annotated tree.
    expected = run_cli(path, "-b", 20, "--seed", 7, *flags).lstrip("\n")
    arguments = {} if variant == "auto" else variant_arguments(variant)
    assert quorvex.tree(path, bootstrap=20, seed=7, **arguments) + "\n" == expected
    # One thread builds the replicates one by one, two or more side by side.
    for threads in (1, 2):
        assert quorvex.tree(path, bootstrap=20, seed=7, threads=threads, **arguments) + "\n" == expected, threads
    supports = [int(s) for s in re.findall(r"\)(\d+)", expected)]
    assert supports and all(0 <= s <= 100 for s in supports)
    # Without the support numbers it is the plain tree.
    assert re.sub(r"\)\d+(?=[:;])", ")", expected) == quorvex.tree(path, **arguments) + "\n"


ERRORS = [
    (lambda: quorvex.nj(np.zeros((2, 3))), ValueError, r"square matrix, not of shape \(2, 3\)"),
    (lambda: quorvex.nj(np.zeros(4)), ValueError, r"not of shape \(4,\)"),
    (lambda: quorvex.nj("0 1; 1 0"), TypeError, "array of numbers"),
    (lambda: quorvex.nj([["a", "b"], ["c", "d"]]), TypeError, "array of numbers"),
    (lambda: quorvex.nj(np.zeros((1, 1))), quorvex.Error, r"^ERROR: At least 2 taxa are needed to build a tree\.$"),
    (lambda: quorvex.nj([[0, 1, 2], [1, 0, np.nan], [2, np.nan, 0]]), quorvex.Error,
     r"^ERROR: The distance at row 1, column 2 is not a finite number\.$"),
    (lambda: quorvex.nj([[0, np.inf], [np.inf, 0]]), quorvex.Error, "row 0, column 1 is not a finite"),
    (lambda: quorvex.nj([[0, 1e39], [1e39, 0]]), quorvex.Error, "row 0, column 1 is not a finite"),
    (lambda: quorvex.nj([[0, 1, 2], [1, 1, 2], [2, 2, 0]], ["a", "b", "c"]), quorvex.Error,
     r"^ERROR: Row 1 of the distance matrix gives 'b' the non-zero distance 1 to itself\.$"),
    (lambda: quorvex.nj([[0, 3e38], [3e38, 0]]), quorvex.Error,
     r"^ERROR: The distance matrix holds a distance of magnitude .* single precision\.$"),
    (lambda: quorvex.nj(np.zeros((3, 3)), ["a", "b", "a"]), ValueError, "the name 'a' appears more than once"),
    (lambda: quorvex.nj(np.zeros((3, 3)), ["a", "b"]), ValueError, "names holds 2 names for 3 taxa"),
    (lambda: quorvex.nj(np.zeros((2, 2)), ["a", 2]), TypeError, "position 1 holds 2"),
    (lambda: quorvex.nj(np.zeros((2, 2)), variant="fast"), ValueError, "variant must be one of"),
    (lambda: quorvex.nj(np.zeros((2, 2)), memory_share=1.5), ValueError, "between 0 and 1, not 1.5"),
    (lambda: quorvex.nj(np.zeros((2, 2)), memory_share="half"), TypeError, "memory_share must be a number"),
    (lambda: quorvex.nj(np.zeros((2, 2)), memory_share=[0.5]), TypeError, "float"),
    (lambda: quorvex.nj(np.zeros((2, 2)), variant="sorted", memory_share=0.5), ValueError, "'memory' variant only"),
    (lambda: quorvex.nj(np.zeros((2, 2)), variant="naive", cache_dir="/tmp"), ValueError, "'disk' variant only"),
    (lambda: quorvex.nj(np.zeros((2, 2)), cache_dir="/nonexistent/dir"), quorvex.Error,
     r"Check if the cache directory is accessible$"),
    (lambda: quorvex.nj(np.zeros((2, 2)), threads=-1), ValueError, "threads must be 0"),
    (lambda: quorvex.distances(EXAMPLES / "cysprot.sth", model="lg"), ValueError, "model must be"),
    (lambda: quorvex.distances(EXAMPLES / "cysprot.sth", sequence_type="rna"), ValueError, "sequence_type"),
    (lambda: quorvex.distances(EXAMPLES / "primates7.phy"), quorvex.Error,
     r"^ERROR: Both input and output format is a distance matrix\.$"),
    (lambda: quorvex.distances("/nonexistent.fa"), quorvex.Error, r"^ERROR: Could not read file: /nonexistent\.fa$"),
    (lambda: quorvex.distances([("a", "ACGT"), ("b", "ACG")]), quorvex.Error,
     r"^ERROR: Sequence 1 has length 3 while the preceding sequences in the alignment has length 4\.$"),
    (lambda: quorvex.tree([("a", "ACGT")]), quorvex.Error, r"^ERROR: At least 2 taxa are needed to build a tree\.$"),
    (lambda: quorvex.distances([("a", ""), ("b", "")]), quorvex.Error, "hold no residues"),
    (lambda: quorvex.distances([("a", "AC"), ("a", "AG")]), ValueError, "the name 'a' appears more than once"),
    (lambda: quorvex.distances([("a", "AC"), "b"]), TypeError, "item 1 must be a \\(name, sequence\\) pair"),
    (lambda: quorvex.distances(42), TypeError, "file path or a sequence"),
    (lambda: quorvex.tree(EXAMPLES / "cysprot.sth", bootstrap=-1), ValueError, "bootstrap must be 0 or more"),
    (lambda: quorvex.tree(EXAMPLES / "cysprot.sth", bootstrap=1, seed=-3), ValueError, "seed must be 0 or more"),
    (lambda: quorvex.tree(EXAMPLES / "primates7.phy", bootstrap=2), quorvex.Error,
     r"^ERROR: Cannot perform bootstrapping with a distance matrix input\.$"),
]


@pytest.mark.parametrize("call, kind, message", ERRORS, ids=[e[2][:40] for e in ERRORS])
def test_errors_raise_with_their_message(call, kind, message):
    with pytest.raises(kind, match=message) as raised:
        call()
    assert raised.type is not quorvex.Error or issubclass(raised.type, ValueError)


def test_bad_files_raise_the_command_lines_message(tmp_path):
    bad = EXAMPLES.parent / "tests" / "data" / "bad"
    cases = {"short.fa": ">a\nACGT\n>b\nACG\n", "one.sth": "# STOCKHOLM 1.0\na ACGT\n//\n",
             "open.sth": "# STOCKHOLM 1.0\na ACGT\nb ACGT\n"}
    for name, text in cases.items():
        (tmp_path / name).write_text(text)
    files = [tmp_path / name for name in cases] + [bad / "overflowing-distances.phy", bad / "count-beyond-file.phy"]
    for path in files:
        with pytest.raises(quorvex.Error) as raised:
            quorvex.tree(path)
        assert str(raised.value) == cli_failure(path), path.name


def test_two_threads_build_at_once():
    matrices = [tie_free_matrix(300, seed) for seed in (8, 9)]
    variants = ("sorted", "memory", "naive", "disk")
    alone = [[quorvex.nj(m, variant=v) for v in variants] for m in matrices]
    results = [None, None]

    def build(k):
        results[k] = [quorvex.nj(matrices[k], variant=v) for v in variants]

    workers = [threading.Thread(target=build, args=(k,)) for k in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert results == alone


def test_python_runs_on_while_a_tree_is_built():
    values = tie_free_matrix(1500, seed=15)
    worker = threading.Thread(target=quorvex.nj, args=(values,), kwargs={"variant": "naive"})
    steps = 0
    worker.start()
    while worker.is_alive():
        steps += 1  # only runs while the build has let go of the GIL
    worker.join()
    # A held GIL would leave this thread a few switch intervals of 5 ms; the build takes about a second.
    assert steps > 200000


def test_progress_is_silent_unless_asked(capfd):
    values = tie_free_matrix(20, seed=10)
    quorvex.nj(values)
    assert capfd.readouterr().err == ""
    quorvex.nj(values, progress=True)
    assert capfd.readouterr().err.endswith("100.00% \r")


def interrupted_after(seconds, call):
    """Raises KeyboardInterrupt in this thread after the given time; returns how long the call ran."""
    timer = threading.Timer(seconds, _thread.interrupt_main)
    timer.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        call()
    timer.join()
    return time.monotonic() - started


def test_keyboard_interrupt_stops_a_long_build(tmp_path):
    values = tie_free_matrix(3000, seed=11)
    assert interrupted_after(0.3, lambda: quorvex.nj(values, variant="naive")) < 30
    rng = np.random.default_rng(14)
    pairs = [(str(i), "".join(rng.choice(list("ACGT"), 3000))) for i in range(1500)]
    for options in ({}, {"variant": "disk", "cache_dir": tmp_path}):
        # The character-by-character estimator on one thread takes minutes for this.
        assert interrupted_after(0.3, lambda: quorvex.tree(pairs, fast=False, threads=1, **options)) < 30
    # The module is usable again and left no cache file.
    small = tie_free_matrix(10, seed=12)
    assert quorvex.nj(small, cache_dir=tmp_path) == quorvex.nj(small)
    assert os.listdir(tmp_path) == []


def test_docstrings_describe_the_interface():
    for function in (quorvex.nj, quorvex.distances, quorvex.tree):
        assert function.__doc__.startswith(function.__name__ + "(")
    assert issubclass(quorvex.Error, ValueError) and quorvex.Error.__doc__


def test_command_line_warnings_become_python_warnings(tmp_path):
    path = tmp_path / "asymmetric.phy"
    path.write_text("3\na 0 1 2\nb 1.5 0 2\nc 2 2 0\n")
    with pytest.warns(RuntimeWarning) as warned:
        newick = quorvex.tree(path)
    assert newick + "\n" == run_cli(path)
    assert [str(w.message) for w in warned] == [
        "WARNING: The distance matrix is not symmetric: line 2 gives 'a' and 'b' the distance 1, "
        "line 3 gives 1.5; the values below the diagonal are used."]


@pytest.mark.parametrize("variant", VARIANT_FLAGS)
def test_asymmetric_array_gives_the_command_lines_tree_in_every_variant(variant, tmp_path):
    values = tie_free_matrix(12, seed=5).astype(np.float32)
    upper = np.triu_indices(12, 1)
    values[upper] = values[upper] * np.float32(1.5)
    names = [f"t{i}" for i in range(12)]
    path = tmp_path / "asymmetric.phy"
    path.write_text("12\n" + "".join(
        name + " " + " ".join(f"{value:.9g}" for value in row) + "\n" for name, row in zip(names, values)))
    cache = tmp_path / "cache"
    cache.mkdir()
    expected = run_cli(path, *cli_flags(variant, cache))
    with pytest.warns(RuntimeWarning, match=r"^WARNING: The distance matrix is not symmetric: row 0 gives "
                      r"'t0' and 't1' the distance .*, row 1 gives .*; the values below the diagonal"):
        assert quorvex.nj(values, names, **variant_arguments(variant)) + "\n" == expected


def test_cmake_install_puts_the_module_where_the_interpreter_finds_it(tmp_path):
    build = os.environ.get("QUORVEX_BUILD_DIR")
    if not build:
        pytest.skip("QUORVEX_BUILD_DIR names no build (ctest sets it)")
    subprocess.run(["cmake", "--install", build, "--prefix", str(tmp_path)], check=True, capture_output=True)
    installed = list(tmp_path.glob("lib*/python3.*/*-packages/quorvex*.so"))
    assert len(installed) == 1
    found = subprocess.run([sys.executable, "-c", "import quorvex; print(quorvex.__file__)"], text=True,
                           capture_output=True, check=True, cwd=tmp_path,
                           env={**os.environ, "PYTHONPATH": str(installed[0].parent)})
    assert found.stdout.strip() == str(installed[0])


def test_readme_example_runs_as_shown(monkeypatch):
    pytest.importorskip("skbio", reason="the example uses scikit-bio")
    root = EXAMPLES.parent
    example = (root / "README.md").read_text().split("```python\n", 1)[1].split("```", 1)[0]
    monkeypatch.chdir(root)
    output = io.StringIO()
    runner = doctest.DocTestRunner()
    runner.run(doctest.DocTestParser().get_doctest(example, {}, "README", "README.md", 0), out=output.write)
    assert runner.tries > 5 and runner.failures == 0, output.getvalue()
