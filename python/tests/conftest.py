"""Fixtures: a georeferenced DEM made with GDAL's own tools, and the command."""

import os
import shutil
import subprocess

import numpy as np
import pytest

# The DEM: a 30 m UTM grid of ridges and valleys, odd and not square, in
# float32 metres, with a nodata void inside and a nodata corner.
DEM_WIDTH, DEM_DEPTH = 203, 157
DEM_NODATA = -9999.0


def terrain(width, depth, seed=7):
    """Ridged terrain in metres: a few octaves of sines with noise."""
    rng = np.random.default_rng(seed)
    z, x = np.mgrid[0:depth, 0:width].astype(np.float64)
    heights = 800.0 + 0.9 * x - 0.4 * z
    for octave in range(5):
        f = 0.02 * 2.0**octave
        phase = rng.uniform(0, 2 * np.pi, 2)
        heights += 300.0 / 2.0**octave * np.sin(f * x + phase[0]) * np.cos(0.7 * f * z + phase[1])
    heights += rng.normal(0.0, 1.5, heights.shape)
    return heights.astype(np.float32)


@pytest.fixture(scope="session")
def command():
    path = os.environ.get("GRIDMESH_COMMAND") or shutil.which("gridmesh")
    if not path:
        pytest.skip("the gridmesh command is not built (GRIDMESH_COMMAND)")
    return path


@pytest.fixture(scope="session")
def dem(tmp_path_factory):
    """A GeoTIFF written by gdal_translate from an ASCII grid."""
    folder = tmp_path_factory.mktemp("dem")
    heights = terrain(DEM_WIDTH, DEM_DEPTH)
    heights[60:75, 90:110] = DEM_NODATA
    heights[:6, :9] = DEM_NODATA
    grid = folder / "dem.asc"
    with open(grid, "w") as out:
        out.write(
            f"ncols {DEM_WIDTH}\nnrows {DEM_DEPTH}\nxllcorner 500000\n"
            f"yllcorner 4600000\ncellsize 30\nNODATA_value {DEM_NODATA}\n"
        )
        np.savetxt(out, heights, fmt="%.9g")
    tif = folder / "dem.tif"
    subprocess.run(
        ["gdal_translate", "-q", "-ot", "Float32", "-a_srs", "EPSG:32633", str(grid), str(tif)],
        check=True,
    )
    return tif


def run_command(command, *args):
    subprocess.run([command, *map(str, args), "--quiet"], check=True)


def read_ply(path):
    """Vertices (x y z nx ny nz s t) and triangles of a binary PLY."""
    data = path.read_bytes()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode().split("\n")
    vertices = int(next(l for l in header if l.startswith("element vertex")).split()[-1])
    faces = int(next(l for l in header if l.startswith("element face")).split()[-1])
    vertex = np.frombuffer(data, np.float32, vertices * 8, end).reshape(vertices, 8)
    face_type = np.dtype([("n", "u1"), ("i", "<i4", 3)])
    face = np.frombuffer(data, face_type, faces, end + vertices * 32)
    assert (face["n"] == 3).all()
    return vertex, face["i"]
