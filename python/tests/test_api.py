"""The module's arrays, conversions, holes and errors."""

import gc
import subprocess
import threading
import time

import numpy as np
import pytest

import gridmesh
from conftest import terrain


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def expected_normals(heights, scale):
    """The library's normal, step by step in float32 as docs/library.md and
    mesh/normal_arithmetic.h give it: Sobel sums over the edge-clamped 3 x 3
    scaled heights, n = (-Sx / sx, 8, -Sz / sz), divided by its length
    through the reciprocal."""
    f32 = np.float32
    sx_, sy, sz_ = (f32(s) for s in scale)
    p = np.pad(heights, 1, mode="edge")
    depth, width = heights.shape

    def at(dc, dr):  # scale.y * height of neighbour (dc, dr)
        return sy * p[1 + dr : 1 + dr + depth, 1 + dc : 1 + dc + width]

    sx = at(-1, 0) * f32(-2)
    sx = sx - at(-1, -1)
    sx = sx - at(-1, 1)
    sx = sx + at(1, -1)
    sx = sx + f32(2) * at(1, 0)
    sx = sx + at(1, 1)
    sz = at(0, -1) * f32(-2)
    sz = sz - at(-1, -1)
    sz = sz - at(1, -1)
    sz = sz + at(-1, 1)
    sz = sz + f32(2) * at(0, 1)
    sz = sz + at(1, 1)
    nx = (-sx) / sx_
    nz = (-sz) / sz_
    q = (nx * nx + f32(64)) + nz * nz
    r = f32(1) / np.sqrt(q)
    return np.stack([nx * r, f32(8) * r, nz * r], axis=-1).reshape(-1, 3)


def test_normals_positions_and_uvs_follow_the_formulas():
    heights = terrain(67, 41, seed=3) * np.float32(0.01)
    heights[5, :] = 0.0  # a flat row: zero sums, signed zeros
    scale = (2.5, 3.0, 0.75)
    mesh = gridmesh.mesh(heights, scale=scale)

    np.testing.assert_array_equal(bits(mesh.normals), bits(expected_normals(heights, scale)))
    z, x = np.mgrid[0:41, 0:67].astype(np.float32)
    f32 = np.float32
    positions = np.stack([f32(2.5) * x, f32(3.0) * heights, f32(0.75) * z], -1).reshape(-1, 3)
    np.testing.assert_array_equal(bits(mesh.vertices), bits(positions))
    uvs = np.stack([x / f32(66), z / f32(40)], -1).reshape(-1, 2)
    np.testing.assert_array_equal(bits(mesh.uvs), bits(uvs))
    # Two triangles a cell, sharing the diagonal, in cell order.
    cell, v = 2 * 66 + 3, 2 * 67 + 3  # cell (3, 2) and its top-left sample
    t = mesh.triangles[2 * cell : 2 * cell + 2]
    np.testing.assert_array_equal(t, [[v, v + 68, v + 1], [v, v + 67, v + 68]])


def test_arrays_are_views_kept_alive_by_the_mesh():
    mesh = gridmesh.mesh(np.zeros((20, 30), np.float32), threads=2)
    vertices, triangles = mesh.vertices, mesh.triangles
    assert vertices.shape == (600, 3) and vertices.dtype == np.float32
    assert mesh.uvs.shape == (600, 2) and mesh.normals.shape == (600, 3)
    assert triangles.shape == (2 * 19 * 29, 3) and triangles.dtype == np.int32
    # No copy: every access views the same memory, and numpy may not write it.
    assert mesh.vertices.ctypes.data == vertices.ctypes.data
    assert not vertices.flags.writeable and not vertices.flags.owndata
    with pytest.raises(ValueError):
        vertices[0, 0] = 1.0
    del mesh
    gc.collect()
    assert vertices[-1].tolist() == [29.0, 0.0, 19.0]
    assert triangles.max() == 599


@pytest.mark.parametrize(
    "convert",
    [
        lambda h: h.astype(np.float64),
        lambda h: np.asfortranarray(h),
        lambda h: np.repeat(np.repeat(h, 2, 0), 3, 1)[::2, ::3],  # strided view
        lambda h: h.astype(np.int16),
        lambda h: h.tolist(),
    ],
    ids=["float64", "fortran", "strided", "int16", "list"],
)
def test_any_dtype_or_layout_is_converted_once(convert):
    heights = np.round(terrain(35, 22, seed=5))
    expected = gridmesh.mesh(heights, scale=(1, 2, 1))
    given = convert(heights)
    mesh = gridmesh.mesh(given, scale=(1, 2, 1))
    np.testing.assert_array_equal(bits(mesh.vertices), bits(expected.vertices))
    np.testing.assert_array_equal(bits(mesh.normals), bits(expected.normals))
    np.testing.assert_array_equal(heights, np.asarray(given, dtype=np.float32))  # not changed


def test_float64_heights_are_rounded_to_float32():
    heights = np.full((3, 4), 0.1, dtype=np.float64)
    mesh = gridmesh.mesh(heights)
    assert (mesh.vertices[:, 1] == np.float32(0.1)).all()


@pytest.mark.parametrize("per", ["cell", "sample"])
def test_hole_cells_are_left_out(per):
    heights = terrain(12, 9, seed=1)
    depth, width = heights.shape
    if per == "cell":
        holes = np.zeros((depth - 1, width - 1), bool)
        holes[2:4, 3:6] = True
        holes[7, 10] = True
    else:
        holes = np.zeros((depth, width), bool)
        holes[4, 4] = True  # the four cells around it
    mesh = gridmesh.mesh(heights, holes=holes)
    full = gridmesh.mesh(heights)
    if per == "sample":
        holes = np.zeros((depth - 1, width - 1), bool)
        holes[3:5, 3:5] = True
    kept = np.flatnonzero(~holes.ravel())
    pairs = full.triangles.reshape(-1, 6)[kept]
    np.testing.assert_array_equal(mesh.triangles, pairs.reshape(-1, 3))
    np.testing.assert_array_equal(bits(mesh.normals), bits(full.normals))  # holes do not bend them


def test_nodata_cuts_holes_and_is_filled():
    heights = terrain(16, 12, seed=2)
    heights[5, 6] = np.nan
    mesh = gridmesh.mesh(heights)
    assert mesh.triangles.shape == (2 * (15 * 11 - 4), 3)
    assert np.isfinite(mesh.vertices).all() and np.isnan(heights[5, 6])
    hillshade = mesh.hillshade()
    assert hillshade[5, 6] == 0 and (np.delete(hillshade.ravel(), 5 * 16 + 6) > 0).all()
    assert (mesh.normal_map()[5, 6] == 0).all()


@pytest.mark.parametrize("at", [0, 4095, 4096, 8191, 100 * 90 - 1])
@pytest.mark.parametrize("nan", [np.nan, -np.nan], ids=["nan", "negative-nan"])
def test_a_single_nodata_sample_is_found_anywhere(at, nan):
    heights = np.ones((90, 100), np.float32)
    heights.ravel()[at] = nan
    mesh = gridmesh.mesh(heights)
    z, x = divmod(at, 100)
    cells = (min(z, 88) - max(z - 1, 0) + 1) * (min(x, 98) - max(x - 1, 0) + 1)
    assert mesh.triangles.shape == (2 * (99 * 89 - cells), 3)


def test_job_failure_carries_the_librarys_type_and_message():
    # An output the host has made read-only fails the job's first write.
    with pytest.raises(gridmesh.JobError) as failure:
        gridmesh.mesh(np.zeros((8, 8)), _read_only_output="normals")
    error = failure.value
    assert error.type_name == "System.InvalidOperationException"
    assert error.message == "Cannot write to array 'normals': it is read-only."
    assert str(error) == "System.InvalidOperationException: " + error.message
    assert isinstance(error, gridmesh.Error) and isinstance(error, RuntimeError)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: gridmesh.mesh(np.zeros((1, 5))), gridmesh.Error, "at least 2"),
        (lambda: gridmesh.mesh(np.full((4, 4), np.nan)), gridmesh.Error, "every height is nodata"),
        (lambda: gridmesh.mesh(np.zeros(5)), ValueError, "2-D"),
        (lambda: gridmesh.mesh(np.zeros((4, 4)), holes=np.zeros((2, 2))), ValueError, "holes"),
        (lambda: gridmesh.read("/no/such/dem.tif"), gridmesh.Error, "/no/such/dem.tif"),
        (lambda: gridmesh.mesh(np.zeros((4, 4))).normal_map(convention="up"), ValueError, "opengl"),
        (lambda: gridmesh.mesh(np.zeros((4, 4))).simplify(), ValueError, "max_error"),
        (lambda: gridmesh.mesh(np.zeros((4, 4))).write("mesh.xyz"), ValueError, ".glb"),
        (lambda: gridmesh.mesh(np.zeros((4, 4))).write("m.ply", compress=True), ValueError, "glb"),
        (lambda: gridmesh.mesh(np.zeros((4, 4))).write("m.ply", print_size=9), ValueError, "stl"),
        (lambda: gridmesh.mesh(np.zeros((4, 4))).write("m.stl", base=-1), ValueError, "base"),
    ],
    ids=["narrow", "all-nodata", "1-D", "holes-shape", "missing-file", "convention",
         "no-limit", "format", "compress-ply", "print-size-ply", "negative-base"],
)
def test_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_the_gil_is_released_while_the_job_runs():
    stamps = []
    stop = threading.Event()

    def count():
        n = 0
        while not stop.is_set():
            n += 1
            if n % 64 == 0:
                stamps.append(time.perf_counter())

    heights = np.zeros((2049, 2049), np.float32)
    gridmesh.mesh(heights[:8, :8])  # the library loaded
    counter = threading.Thread(target=count)
    counter.start()
    try:
        start = time.perf_counter()
        mesh = gridmesh.mesh(heights, threads=1)  # unmapped after `end`, not within
        end = time.perf_counter()
    finally:
        stop.set()
        counter.join()
    # Holding the GIL, the call would let the counter run at most a switch
    # interval (5 ms) before the job starts, never in the middle of it.
    quarter = (end - start) / 4
    inside = [t for t in stamps if start + quarter < t < end - quarter]
    assert len(inside) > 10, (end - start, len(stamps))
    assert mesh.triangles.shape[0] == 2 * 2048 * 2048


def test_read_window_and_raster_scale(dem):
    whole = gridmesh.read(dem)
    part = gridmesh.read(dem, window=(10, 20, 50, 40))
    assert part.heights.shape == (40, 50)
    np.testing.assert_array_equal(part.heights, whole.heights[20:60, 10:60])
    assert whole.georeference["epsg"] == 32633
    assert whole.georeference["cell_size"] == (30.0, 30.0)
    assert np.isnan(whole.heights[0, 0])  # the nodata corner
    mesh = gridmesh.mesh(part)
    assert mesh.scale == pytest.approx((30.0, 1.0, 30.0))
    assert mesh.georeference["origin"] == part.georeference["origin"]


def test_a_mosaic_reads_as_the_whole(dem, tmp_path):
    halves = []
    for name, window in (("west.tif", "0 0 100 157"), ("east.tif", "100 0 103 157")):
        subprocess.run(["gdal_translate", "-q", "-srcwin", *window.split(), str(dem),
                        str(tmp_path / name)], check=True)
        halves.append(tmp_path / name)
    mosaic = gridmesh.read(halves)
    whole = gridmesh.read(dem)
    np.testing.assert_array_equal(mosaic.heights, whole.heights)
    assert mosaic.georeference["origin"] == whole.georeference["origin"]


@pytest.mark.parametrize(
    "encoding, rgb_of",
    [
        # metres -> (R, G, B) of each web-map encoding
        ("terrain-rgb", lambda m: np.round((m + 10000.0) * 10.0).astype(np.int64)),
        ("terrarium", lambda m: np.round((m + 32768.0) * 256.0).astype(np.int64)),
    ],
)
def test_rgb_encoded_pngs(tmp_path, encoding, rgb_of):
    metres = np.round(terrain(9, 7, seed=4), 1).astype(np.float64)
    code = rgb_of(metres)
    bands = [(code >> 16) & 255, (code >> 8) & 255, code & 255]
    names = []
    for k, band in enumerate(bands):
        name = tmp_path / f"band{k}.asc"
        with open(name, "w") as out:
            out.write("ncols 9\nnrows 7\nxllcorner 0\nyllcorner 0\ncellsize 1\n")
            np.savetxt(out, band, fmt="%d")
        names.append(str(name))
    subprocess.run(["gdalbuildvrt", "-q", "-separate", str(tmp_path / "rgb.vrt"), *names], check=True)
    png = tmp_path / "tile.png"
    subprocess.run(["gdal_translate", "-q", "-of", "PNG", "-ot", "Byte", str(tmp_path / "rgb.vrt"),
                    str(png)], check=True)
    heights = gridmesh.read(png, encoding=encoding).heights
    expected = {
        "terrain-rgb": -10000.0 + code * 0.1,
        "terrarium": (code >> 8) - 32768.0 + (code & 255) / 256.0,
    }[encoding]
    np.testing.assert_array_equal(heights, expected.astype(np.float32))
    np.testing.assert_allclose(heights, metres, atol=0.06)
    with pytest.raises(ValueError, match="terrarium"):
        gridmesh.read(png, encoding="rgb")
