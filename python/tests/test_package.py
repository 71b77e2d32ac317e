"""The package's source folder, as a user who finds it tries it."""

import os
import subprocess

from conftest import PYTHON, ROOT


def test_pip_install_of_the_source_folder_names_the_script(tmp_path):
    # The folder holds no library, so a package built from it could not
    # load: pip stops with the way that works.
    site = tmp_path / "site"
    done = subprocess.run(
        [PYTHON, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps", "--target", str(site),
         os.path.join(ROOT, "python")],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode != 0, done.stdout
    assert "install it with scripts/install-python (--target DIR" in done.stdout + done.stderr, done.stderr
    assert not site.exists()
