"""Builds the qmevo package with the project's CMake build, offline.

    python3 -m pip install --no-build-isolation ./python

The extension and the two shared libraries it needs (libqmevo_synth,
libqplatform) are put side by side in the package; the extension finds them
through its RUNPATH ($ORIGIN).
"""
import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def project_version():
    """The version of the top-level project() call, the one place it is written."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(\s*qmevo_synth\b[^)]*?\bVERSION\s+([0-9]+(?:\.[0-9]+)*)", f.read())
    if not found:
        raise RuntimeError("no VERSION in the project() call of CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        subprocess.check_call(
            [
                "cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                "-DCMAKE_BUILD_TYPE=Release",
                "-DQMEVO_BUILD_TESTS=OFF", "-DQMEVO_BUILD_TOOL=OFF", "-DQMEVO_BUILD_PYTHON=ON",
                f"-DPython_EXECUTABLE={sys.executable}",
            ]
        )
        subprocess.check_call(["cmake", "--build", build, "--target", "_qmevo"])
        target = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        os.makedirs(target, exist_ok=True)
        built = glob.glob(os.path.join(build, "python", "qmevo", "_qmevo*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one built extension, found {built}")
        shutil.copy2(built[0], os.path.abspath(self.get_ext_fullpath(ext.name)))
        # The libraries under their sonames, as the extension asks for them.
        for pattern in ("src/libqmevo_synth.so.*", "platform/libqplatform.so.*"):
            for lib in glob.glob(os.path.join(build, pattern)):
                if lib.count(".so.") == 1 and lib.split(".so.")[1].isdigit():
                    shutil.copy2(os.path.realpath(lib), os.path.join(target, os.path.basename(lib)))


setup(
    name="qmevo",
    version=project_version(),
    description="Synthetic feature sets over numpy: bounding box, principal rectangle, featurelets",
    license="MIT",
    packages=["qmevo"],
    package_data={"qmevo": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("qmevo._qmevo", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.8",
    install_requires=["numpy"],
    zip_safe=False,
)
