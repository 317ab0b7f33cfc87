"""The module gives the command's bits: its arrays equal what the command
writes from the same DEM, and its files and images are the command's."""

import numpy as np
import pytest

import gridmesh
from conftest import read_ply, run_command

STRIP_CELLS = 7  # the files draw cells in vertical strips this wide


def strip_order(on_cells):
    """Ranks (among on cells, in cell order) of the on cells in file order."""
    rows, columns = on_cells.shape
    rank = np.cumsum(on_cells.ravel()).reshape(on_cells.shape) - 1
    order = []
    for first in range(0, columns, STRIP_CELLS):
        block = slice(first, min(columns, first + STRIP_CELLS))
        order.append(rank[:, block][on_cells[:, block]])
    return np.concatenate(order)


def as_file_writes(mesh):
    """The module's full grid as the command's PLY holds it: used vertices
    only, triangles in strip order and renumbered."""
    triangles = mesh.triangles
    used = np.unique(triangles)
    depth, width = mesh.shape
    on = np.zeros((depth - 1, width - 1), dtype=bool)
    # Each on cell's first entry is its top-left sample.
    first = triangles[0::2, 0]
    on[first // width, first % width] = True
    pairs = triangles.reshape(-1, 6)[strip_order(on)]
    return used, np.searchsorted(used, pairs.reshape(-1, 3))


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def test_arrays_equal_the_commands_file(dem, command, tmp_path):
    run_command(command, dem, "-o", tmp_path / "dem.ply")
    vertex, faces = read_ply(tmp_path / "dem.ply")

    mesh = gridmesh.mesh(gridmesh.read(dem))
    used, triangles = as_file_writes(mesh)

    assert mesh.scale == pytest.approx((30.0, 1.0, 30.0))
    assert len(used) < mesh.vertices.shape[0]  # the void's inner samples are in no file
    np.testing.assert_array_equal(bits(vertex[:, 0:3]), bits(mesh.vertices[used]))
    np.testing.assert_array_equal(bits(vertex[:, 3:6]), bits(mesh.normals[used]))
    np.testing.assert_array_equal(bits(vertex[:, 6]), bits(mesh.uvs[used, 0]))
    np.testing.assert_array_equal(
        bits(vertex[:, 7]), bits(np.float32(1.0) - mesh.uvs[used, 1])
    )
    np.testing.assert_array_equal(faces, triangles)


@pytest.mark.parametrize("name", ["dem.ply", "dem.glb", "dem.obj", "dem.stl"])
def test_written_files_are_the_commands(dem, command, tmp_path, name):
    (tmp_path / "command").mkdir()
    run_command(command, dem, "-o", tmp_path / "command" / name)
    mesh = gridmesh.mesh(gridmesh.read(dem))
    vertices, triangles = mesh.vertices.copy(), mesh.triangles.copy()
    mesh.write(tmp_path / name)
    assert (tmp_path / name).read_bytes() == (tmp_path / "command" / name).read_bytes()
    # The file leaves out unused vertices; the module's arrays keep them.
    np.testing.assert_array_equal(mesh.vertices, vertices)
    np.testing.assert_array_equal(mesh.triangles, triangles)


@pytest.mark.parametrize(
    "limits, options",
    [
        ({"max_error": 2.0}, ["--max-error", "2"]),  # the GLB gets the normal texture
        ({"max_triangles": 900}, ["--max-triangles", "900"]),
    ],
)
def test_simplified_files_are_the_commands(dem, command, tmp_path, limits, options):
    (tmp_path / "command").mkdir()
    for name in ("dem.glb", "dem.ply"):
        run_command(command, dem, "-o", tmp_path / "command" / name, *options)
        simplified = gridmesh.mesh(gridmesh.read(dem)).simplify(**limits)
        assert simplified.write(tmp_path / name) == len(simplified.triangles)
        assert (tmp_path / name).read_bytes() == (tmp_path / "command" / name).read_bytes()
    if "max_error" in limits:
        assert simplified.max_error <= limits["max_error"]


@pytest.mark.parametrize(
    "name, limits, write, options",
    [
        ("dem.glb", None, {"compress": True}, ["--compress"]),
        ("dem.glb", {"max_error": 2.0}, {"compress": True}, ["--max-error", "2", "--compress"]),
        ("dem.ply", None, {"base": 40.0}, ["--base", "40"]),
        ("dem.glb", {"max_triangles": 900}, {"base": 40.0}, ["--max-triangles", "900", "--base", "40"]),
        ("dem.stl", None, {"base": 5.0, "print_size": 150.0}, ["--base", "5", "--print-size", "150"]),
        ("dem.stl", {"max_error": 2.0}, {"print_size": 90.0}, ["--max-error", "2", "--print-size", "90"]),
    ],
    ids=["compress", "simplified-compress", "solid", "simplified-solid", "print", "simplified-print"],
)
def test_write_options_are_the_commands(dem, command, tmp_path, name, limits, write, options):
    (tmp_path / "command").mkdir()
    run_command(command, dem, "-o", tmp_path / "command" / name, *options)
    mesh = gridmesh.mesh(gridmesh.read(dem))
    if limits:
        mesh = mesh.simplify(**limits)
    mesh.write(tmp_path / name, **write)
    assert (tmp_path / name).read_bytes() == (tmp_path / "command" / name).read_bytes()


def test_images_are_the_commands(dem, command, tmp_path):
    folder = tmp_path / "command"
    folder.mkdir()
    run_command(
        command, dem, "-o", folder / "dem.ply", "--hillshade", folder / "shade.tif",
        "--normal-map", folder / "normals.png", "--sun", "200,30",
    )
    mesh = gridmesh.mesh(gridmesh.read(dem))
    mesh.hillshade(sun=(200, 30), path=tmp_path / "shade.tif")
    mesh.normal_map(path=tmp_path / "normals.png")
    for name in ("shade.tif", "normals.png", "normals.pgw"):
        assert (tmp_path / name).read_bytes() == (folder / name).read_bytes(), name

    # The arrays are the images' pixels: the GeoTIFF read back (0 is its
    # nodata, so holes come back as NaN).
    shade = mesh.hillshade(sun=(200, 30))
    written = gridmesh.read(folder / "shade.tif").heights
    np.testing.assert_array_equal(np.nan_to_num(written, nan=0).astype(np.uint8), shade)
    assert (shade == 0).any() and shade.max() > 200
