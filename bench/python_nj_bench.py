"""quorvex.nj against scikit-bio's and Biopython's neighbour-joining on the same matrices.

The matrices are quorvex.distances of the first n sequences of real alignments. Every
measurement runs in its own child process, so its peak memory (maximum resident set, the
interpreter and the matrix included) is its own; a peer is skipped where the run before it
predicts more than the time limit (n^3 growth) and stopped when it passes the limit.

    cmake --build build --target quorvex_python_bench
    PYTHONPATH=build/python /usr/bin/python3 bench/python_nj_bench.py [--smoke] [--sizes 500,1000,2000]
"""

import argparse
import io
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

DATA = pathlib.Path(os.environ.get("QUORVEX_DATA", "/work/shared/data"))
DEFAULT_FILES = ["dna_16s_2399.fa", "prot_DHFR_3629.fa"]
PROGRAMS = ["quorvex", "quorvex threads=1", "scikit-bio", "Biopython"]


def build(program, matrix_file, names_file):
    """Child side: loads the matrix, builds the tree with one program, reports seconds."""
    import numpy as np

    matrix = np.load(matrix_file)
    names = pathlib.Path(names_file).read_text().split("\n")
    if program.startswith("quorvex"):
        import quorvex
        threads = 1 if program.endswith("threads=1") else 0
        start = time.perf_counter()
        newick = quorvex.nj(matrix, names, threads=threads)
    elif program == "scikit-bio":
        import skbio
        from skbio.tree import nj
        labelled = skbio.DistanceMatrix(matrix.astype(np.float64), names)
        start = time.perf_counter()
        tree = nj(labelled)
        newick = str(tree).strip()
    else:
        from Bio import Phylo
        from Bio.Phylo.TreeConstruction import DistanceMatrix, DistanceTreeConstructor
        values = matrix.astype(np.float64)
        labelled = DistanceMatrix(names, [values[i, : i + 1].tolist() for i in range(len(names))])
        start = time.perf_counter()
        tree = DistanceTreeConstructor().nj(labelled)
        seconds = time.perf_counter() - start
        text = io.StringIO()
        Phylo.write(tree, text, "newick")
        return seconds, text.getvalue().strip()
    return time.perf_counter() - start, newick


def measure(program, matrix_file, names_file, limit):
    """Parent side: one child per measurement; (seconds, peak MB, newick) or None past the limit."""
    with tempfile.NamedTemporaryFile("r", suffix=".json") as result:
        child = subprocess.Popen([sys.executable, __file__, "--child", program, matrix_file, names_file,
                                  result.name])
        deadline = time.monotonic() + limit
        while True:
            pid, status = os.waitpid(child.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                child.kill()
                os.waitpid(child.pid, 0)
                return None
            time.sleep(0.05)
        if status != 0:
            raise RuntimeError(f"{program} failed with status {status}")
        answer = json.load(result)
    return answer["seconds"], answer["peak"], answer["newick"]


def splits(newick):
    """The splits of an unrooted tree, as sets of tip names on the side without the first name."""
    import skbio

    tree = skbio.TreeNode.read(io.StringIO(newick))
    # Unquoted names read with blanks for underscores; quoted ones keep them.
    tips = frozenset(t.name.replace(" ", "_") for t in tree.tips())
    anchor = min(tips)
    found = set()
    for node in tree.non_tips():
        below = frozenset(t.name.replace(" ", "_") for t in node.tips())
        side = tips - below if anchor in below else below
        if 1 < len(side) < len(tips) - 1:
            found.add(side)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="500,1000,2000")
    parser.add_argument("--data", default=",".join(DEFAULT_FILES), help="alignments in QUORVEX_DATA")
    parser.add_argument("--limit", type=float, default=600, help="seconds a peer may take")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, to keep the script working")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        program, matrix_file, names_file, result_file = options.child
        seconds, newick = build(program, matrix_file, names_file)
        # The high-water mark of this process image (getrusage would carry the parent's over exec).
        status = pathlib.Path("/proc/self/status").read_text()
        peak = int(status.split("VmHWM:")[1].split()[0]) / 1024
        pathlib.Path(result_file).write_text(json.dumps({"seconds": seconds, "newick": newick, "peak": peak}))
        return

    import numpy as np
    import quorvex

    sizes = [20, 40] if options.smoke else [int(s) for s in options.sizes.split(",")]
    files = [pathlib.Path(__file__).parents[1] / "examples" / "protein204.fa"] if options.smoke else \
        [DATA / name for name in options.data.split(",")]
    available = [p for p in PROGRAMS if p.startswith("quorvex") or _importable(p)]
    print(f"quorvex {quorvex.__version__}, {os.cpu_count()} processors; peers: "
          + ", ".join(p for p in available if not p.startswith("quorvex")))
    print("| data | n | " + " | ".join(f"{p} s (MB)" for p in available)
          + " | " + " | ".join(f"{p} / quorvex" for p in available[1:]) + " | splits differing from quorvex |")
    print("|" + "---|" * (2 + 2 * len(available)))
    with tempfile.TemporaryDirectory() as folder:
        for path in files:
            names, matrix = quorvex.distances(path)
            last = {}
            for n in sizes:
                if n > len(names):
                    continue
                matrix_file, names_file = f"{folder}/m.npy", f"{folder}/names.txt"
                np.save(matrix_file, np.ascontiguousarray(matrix[:n, :n]))
                pathlib.Path(names_file).write_text("\n".join(names[:n]))
                cells, times, trees = [], {}, {}
                for program in available:
                    if program in last and last[program][1] * (n / last[program][0]) ** 3 > options.limit:
                        cells.append(f"not run (about {last[program][1] * (n / last[program][0]) ** 3:.0f} s)")
                        continue
                    got = measure(program, matrix_file, names_file, options.limit)
                    if got is None:
                        cells.append(f"> {options.limit:.0f} s")
                        last[program] = (n, float("inf"))
                        continue
                    seconds, peak, trees[program] = got
                    times[program] = seconds
                    last[program] = (n, seconds)
                    cells.append(f"{seconds:.3g} ({peak:.0f})")
                ratios = [f"{times[p] / times['quorvex']:.3g}x" if p in times else "" for p in available[1:]]
                differing = []
                if "scikit-bio" in available:  # it reads the trees
                    ours = splits(trees["quorvex"])
                    differing = [f"{p}: {len(ours ^ splits(trees[p]))}" for p in available[1:] if p in trees]
                print(f"| {path.name} | {n:,} | " + " | ".join(cells) + " | " + " | ".join(ratios)
                      + " | " + ", ".join(differing) + " |", flush=True)


def _importable(program):
    module = {"scikit-bio": "skbio", "Biopython": "Bio.Phylo.TreeConstruction"}[program]
    try:
        __import__(module)
        return True
    except ImportError:
        print(f"{program} is not installed; skipped", file=sys.stderr)
        return False


if __name__ == "__main__":
    main()
