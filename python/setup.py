# The package needs the driver's library beside it and its version from
# include/tovrel_version.h: scripts/install-python and scripts/package put
# both in a copy of this folder and build that (without this file). A
# plain "pip install ./python" would build a package that cannot load.
import glob
import os
import sys

from setuptools import setup

package = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tovrel")
library = glob.glob(os.path.join(package, "libtovrel.so*"))
library += glob.glob(os.path.join(package, "**", "tovrel.dll"), recursive=True)
if not library or not os.path.exists(os.path.join(package, "_version.py")):
    sys.exit(
        "tovrel: this folder holds the package without the driver's library; install it with "
        "scripts/install-python (--target DIR for a folder of your own), or install a wheel that "
        "scripts/package makes"
    )
setup()
