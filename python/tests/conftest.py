import os
import pathlib
import subprocess

import numpy as np
import pytest

EXAMPLES = pathlib.Path(os.environ.get("QUORVEX_EXAMPLES", pathlib.Path(__file__).parents[2] / "examples"))


def run_cli(*args):
    """The command line's standard output, with its status checked."""
    binary = os.environ.get("QUORVEX_BINARY")
    if not binary:
        pytest.skip("QUORVEX_BINARY names no quorvex executable (ctest sets it)")
    done = subprocess.run([binary, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def cli_failure(*args):
    """The command line's error text for a run that must fail."""
    done = subprocess.run([os.environ["QUORVEX_BINARY"], *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 1
    return (done.stderr + done.stdout).rstrip("\n")


def read_phylip(path):
    """Names and float64 values of a PHYLIP square matrix, as a test oracle."""
    tokens = pathlib.Path(path).read_text().split()
    n = int(tokens[0])
    names, rows = [], []
    for i in range(n):
        row = tokens[1 + i * (n + 1): 1 + (i + 1) * (n + 1)]
        names.append(row[0])
        rows.append([float(t) for t in row[1:]])
    return names, np.array(rows)


def tie_free_matrix(n, seed):
    """A symmetric matrix with a zero diagonal whose values are distinct and exact in float32."""
    rng = np.random.default_rng(seed)
    points = rng.random((n, 8))
    d = np.sqrt(((points[:, None, :] - points[None, :, :]) ** 2).sum(-1)) + rng.random((n, n)) * 1e-3
    d = ((d + d.T) / 2).astype(np.float32).astype(np.float64)
    np.fill_diagonal(d, 0.0)
    return d
