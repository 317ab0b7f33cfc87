"""Builds gridmesh._gridmesh with the project's CMake build (pybind11 from
the system) and ships the job library, libgridmesh.so, beside it."""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        subprocess.run(
            ["cmake", "-S", ROOT, "-B", build,
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
             "-DGRIDMESH_BUILD_TESTS=OFF", "-DGRIDMESH_BUILD_BENCH=OFF",
             f"-DPython3_EXECUTABLE={sys.executable}"],
            check=True)
        jobs = str(os.cpu_count() or 2)
        subprocess.run(["cmake", "--build", build, "-j", jobs, "--target", "gridmesh_python"],
                       check=True)
        package = os.path.join(build, "python", "gridmesh")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        module = next(f for f in os.listdir(package) if f.startswith("_gridmesh") and f.endswith(".so"))
        shutil.copyfile(os.path.join(package, module), target)
        shutil.copyfile(os.path.join(package, "libgridmesh.so"),
                        os.path.join(os.path.dirname(target), "libgridmesh.so"))


setup(
    packages=["gridmesh"],
    package_dir={"": "python"},
    ext_modules=[CMakeExtension("gridmesh._gridmesh")],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build/pip"}},
    zip_safe=False,
)
