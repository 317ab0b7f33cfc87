"""gridmesh: a grid of heights in, mesh arrays out.

    import gridmesh
    dem = gridmesh.read("dem.tif")           # heights, true scale, georeference
    mesh = gridmesh.mesh(dem)                # or gridmesh.mesh(array, scale=(30, 1, 30))
    mesh.vertices, mesh.normals, mesh.uvs    # numpy views, no copy
    mesh.triangles                           # int32, hole cells left out
    mesh.simplify(max_error=0.5).write("dem.glb")

The mesh is made by the job library shipped beside this module
(libgridmesh.so), run by the reference host on worker threads; reading,
simplifying, images and files go through the gridmesh command's own code,
so they give the command's bits.
"""

import os

import numpy as np

from ._gridmesh import Error, JobError, Mesh
from . import _gridmesh

__all__ = ["Error", "JobError", "Mesh", "Raster", "mesh", "read"]

# The job library is found beside this file, wherever the package is.
_LIBRARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libgridmesh.so")


class Raster:
    """Heights read as the command reads them.

    heights: float32 array (depth, width), row 0 the northernmost; NaN
        where the raster has nodata (or its mask marks a sample invalid).
    scale: (x, y, z) the command meshes it at: metres per cell along x and z
        and heights as stored for a georeferenced raster; for a game
        heightmap, the command's default.
    georeference: a dict (origin, cell_size, metres_per_cell, geographic,
        crs_wkt, epsg, vertical_unit), or None.
    """

    def __init__(self, heights, scale, georeference, source):
        self.heights = heights
        self.scale = scale
        self.georeference = georeference
        self._source = source

    def __array__(self, dtype=None, copy=None):
        if dtype is None and not copy:
            return self.heights
        return self.heights.astype(dtype or self.heights.dtype, copy=True)

    def __repr__(self):
        depth, width = self.heights.shape
        return f"<gridmesh.Raster {width} x {depth}, scale {self.scale}>"


def read(path, band=1, window=None, bounds=None, bounds_srs=None, size=None, encoding="grey"):
    """Reads a raster as the command does (GeoTIFF, .hgt, VRT and every other
    raster GDAL reads; grey PNG and PGM; raw .r16/.r32/.f32 with size).

    path: a file, or a list of files read as one mosaic (same CRS and bands).
    band: 1-based band. window: (x, z, width, depth) in pixels, as
    --window. bounds: (minx, miny, maxx, maxy) in the raster's CRS (or in
    bounds_srs), as --bounds. size: (width, depth) of a raw file.
    encoding: "grey", or a PNG's "terrain-rgb" or "terrarium" heights.
    Raises gridmesh.Error for a file the command would refuse.
    """
    paths = [os.fspath(p) for p in path] if isinstance(path, (list, tuple)) else [os.fspath(path)]
    if not paths:
        raise ValueError("read needs a path")
    source = _gridmesh._OpenedRaster(
        paths, int(band), window, bounds, bounds_srs or "", size, encoding
    )
    heights = np.empty((source.depth, source.width), dtype=np.float32)
    source.read_into(heights)
    return Raster(heights, source.scale, source.georeference, source)


def _cell_flags(holes, shape):
    """Cell flags (1 on, 0 off) from a boolean hole array of cells or samples."""
    depth, width = shape
    holes = np.asarray(holes, dtype=bool)
    if holes.shape == (depth - 1, width - 1):
        return ~holes
    if holes.shape == (depth, width):
        # A cell is off when any of its four corners is a hole.
        return ~(holes[:-1, :-1] | holes[1:, :-1] | holes[:-1, 1:] | holes[1:, 1:])
    raise ValueError(
        f"holes must be ({depth - 1}, {width - 1}) cells or ({depth}, {width}) samples,"
        f" not {holes.shape}"
    )


def mesh(heights, scale=None, holes=None, threads=0, *, _read_only_output=""):
    """Meshes a 2-D grid of heights (rows along z, columns along x).

    heights: a 2-D array, or a Raster from read() (then its scale and
        georeference are used unless scale is given). Any dtype and any
        strides: the values are converted to float32 once, straight into
        the host's height array. NaN marks nodata: its cells are left out
        and its height filled from its neighbours, as the command does.
    scale: (x, y, z) units per column, height multiplier, units per row;
        (1, 1, 1) when not given, or the Raster's.
    holes: booleans, True for a hole, either per cell (depth-1, width-1) or
        per sample (depth, width; a cell is left out when a corner is).
    threads: worker threads; 0 for one per core.

    Returns a Mesh whose vertices (N x 3, N = width * depth, row by row),
    uvs (N x 2), normals (N x 3) and triangles (M x 3 int32, two per cell
    that is not a hole, in cell order) are read-only numpy views of the
    host's arrays. Raises gridmesh.JobError for a failure inside the job,
    gridmesh.Error for a grid the command would refuse.
    """
    source = None
    if isinstance(heights, Raster):
        source = heights._source
        if scale is None:
            scale = heights.scale
        heights = heights.heights
    if scale is None:
        scale = (1.0, 1.0, 1.0)
    heights = np.asanyarray(heights)
    if heights.ndim != 2:
        raise ValueError(f"heights must be a 2-D array, not {heights.ndim}-D")
    depth, width = heights.shape
    scale = tuple(float(s) for s in scale)
    if len(scale) != 3:
        raise ValueError("scale must be (x, y, z)")
    grid = _gridmesh._PendingGrid(width, depth, scale)
    np.copyto(grid.heights, heights, casting="unsafe")
    if holes is not None:
        grid.cell_flags[...] = _cell_flags(holes, heights.shape)
    if source is not None:
        grid.take_georeference(source)
    return grid.run(_LIBRARY, int(threads), _read_only_output)
