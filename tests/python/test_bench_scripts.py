"""The benchmark scripts of bench/ on a build tree that lacks what they run."""

import os
import shutil
import subprocess
import sys

from conftest import BUILD, CHILD_PRELOAD, ROOT


def test_the_python_loop_says_in_one_line_what_to_build_first(tmp_path):
    """A build tree made without the benchmarks (the README's install block) has the package but not the C++ loop
    it is timed against."""
    tree = tmp_path.resolve()
    shutil.copytree(BUILD / "python" / "velmora", tree / "python" / "velmora")
    env = dict(os.environ, PYTHONPATH=str(tree / "python"), **({"LD_PRELOAD": CHILD_PRELOAD} if CHILD_PRELOAD else {}))
    r = subprocess.run([sys.executable, str(ROOT / "bench" / "python_loop.py")], env=env, capture_output=True,
                       text=True)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "", f"python_loop.py: {tree}/bin/velmora_frames is missing: build it with the benchmarks first "
               f"(cmake -DVELMORA_BENCH=ON {tree} && cmake --build {tree} --target velmora_frames)\n")
