"""The package as installed: the job library it loads, and the docs' example."""

import importlib.util
import os
import re
from pathlib import Path

import numpy as np

import gridmesh

DOCS = Path(__file__).resolve().parents[2] / "docs" / "python.md"


def test_the_job_library_beside_the_module_is_the_one_loaded():
    beside = Path(gridmesh.__file__).parent / "libgridmesh.so"
    assert Path(gridmesh._LIBRARY) == beside and beside.is_file()
    gridmesh.mesh(np.zeros((2, 2)))
    with open("/proc/self/maps") as maps:
        loaded = {line.split()[-1] for line in maps if line.rstrip().endswith(".so")}
    assert str(beside) in loaded
    assert not any(p.endswith("/libgridmesh.so") and p != str(beside) for p in loaded)


def test_the_docs_notebook_runs(dem, tmp_path, monkeypatch):
    blocks = re.findall(r"```python\n(.*?)```", DOCS.read_text(), re.S)
    assert len(blocks) == 2
    notebook, arrays = blocks
    if importlib.util.find_spec("trimesh") is None:
        notebook = notebook.split("import trimesh")[0]
    monkeypatch.chdir(tmp_path)
    os.symlink(dem, tmp_path / "dem.tif")
    scope = {}
    exec(compile(notebook + arrays, str(DOCS), "exec"), scope)
    assert (tmp_path / "dem.glb").stat().st_size > 0
    assert (tmp_path / "shade.tif").stat().st_size > 0
    assert scope["small"].max_error <= 0.5
    assert scope["mesh"].triangles.shape[0] < 2 * 512 * 512  # the last one has holes
