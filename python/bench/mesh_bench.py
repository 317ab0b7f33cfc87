"""Peak memory and time of gridmesh.mesh against the host's arrays and the
command's mesh stage.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/mesh_bench.py \
        [--size 4096] [--threads 0] [--repeat 3] [--command build/tools/gridmesh]

Memory: each measurement runs in a fresh process; the peak resident size
(ru_maxrss) after gridmesh.mesh, less the process's size with numpy and
gridmesh imported, is compared with the host's six arrays plus the input
heights. Time: the fastest of --repeat calls of gridmesh.mesh (copy into
the host, run, checks) and of its run alone, against the fastest "mesh" stage the command
prints for the same heights (its run of the job and its check of the
values), with the same number of threads.
"""

import argparse
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np


def heights_of(size):
    z, x = np.mgrid[0:size, 0:size].astype(np.float32)
    return np.sin(x * np.float32(0.01)) * np.cos(z * np.float32(0.013)) * np.float32(50)


def host_array_bytes(size):
    samples, cells = size * size, (size - 1) ** 2
    # heights, vertices, uvs, normals per sample; a flag and six entries per cell
    return samples * (4 + 12 + 8 + 12) + cells * (1 + 24)


def measure_memory(size, threads):
    """Run in a child: prints baseline, input and peak bytes."""
    import gridmesh

    baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    heights = heights_of(size)
    mesh = gridmesh.mesh(heights, threads=threads)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    assert mesh.vertices.shape[0] == size * size
    print(baseline, heights.nbytes, peak)


def command_mesh_seconds(command, size, threads, repeat):
    with tempfile.TemporaryDirectory() as folder:
        raw = os.path.join(folder, "heights.f32")
        heights_of(size).tofile(raw)
        best = float("inf")
        for _ in range(repeat):
            out = subprocess.run(
                [command, raw, "--size", f"{size}x{size}", "--threads", str(threads),
                 "--format", "ply", "-o", "/dev/null"],
                check=True, capture_output=True, text=True).stdout
            best = min(best, float(re.search(r"mesh ([0-9.]+) s", out).group(1)))
        return best


def module_mesh_seconds(size, threads, repeat):
    """Fastest gridmesh.mesh, and the fastest of its two parts: the copy
    into the host's heights (the command's read stage does that), and the
    run with its scans and checks (the command's mesh stage)."""
    import gridmesh
    from gridmesh import _gridmesh

    heights = heights_of(size)
    total = copy = run = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        mesh = gridmesh.mesh(heights, threads=threads)
        total = min(total, time.perf_counter() - start)
        del mesh
        # The same steps as gridmesh.mesh, timed apart.
        start = time.perf_counter()
        grid = _gridmesh._PendingGrid(size, size, (1.0, 1.0, 1.0))
        np.copyto(grid.heights, heights, casting="unsafe")
        copied = time.perf_counter()
        mesh = grid.run(gridmesh._LIBRARY, threads)
        end = time.perf_counter()
        copy, run = min(copy, copied - start), min(run, end - copied)
        del mesh, grid
    return total, copy, run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--command", default="build/tools/gridmesh")
    parser.add_argument("--child-memory", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child_memory:
        measure_memory(args.size, args.threads)
        return

    child = subprocess.run(
        [sys.executable, __file__, "--child-memory", "--size", str(args.size),
         "--threads", str(args.threads)],
        check=True, capture_output=True, text=True)
    baseline, input_bytes, peak = map(int, child.stdout.split())
    budget = host_array_bytes(args.size) + input_bytes
    used = peak - baseline
    print(f"grid {args.size} x {args.size}, threads {args.threads or os.cpu_count()}")
    print(f"memory: gridmesh.mesh peak {used / 2**20:.1f} MiB above the imported module;"
          f" host arrays + input {budget / 2**20:.1f} MiB; ratio {used / budget:.3f}")

    total, copy, run = module_mesh_seconds(args.size, args.threads, args.repeat)
    command = command_mesh_seconds(args.command, args.size, args.threads, args.repeat)
    print(f"time (fastest of {args.repeat}): gridmesh.mesh {total:.3f} s"
          f" (heights copied in {copy:.3f} s, run and checks {run:.3f} s);"
          f" the command's mesh stage {command:.3f} s")
    print(f"ratios to the command's mesh stage: gridmesh.mesh {total / command:.3f},"
          f" its run and checks {run / command:.3f}")

if __name__ == "__main__":
    main()
