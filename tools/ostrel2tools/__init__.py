"""Ostrel2's Python tools, one package: training (the network's twin, its data and its weights),
evaluate (the quality report), pictures (the README's spectrograms), make_demo and make_colour_maps.

Each command is a module, run from the repository root with Debian's Python:
    PYTHONPATH=tools /usr/bin/python3 -m ostrel2tools.training.train --help
"""

import os
import shlex

# The repository, and the shared data the tools read by default: ../shared/data beside it.
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHARED_DATA = os.path.join(os.path.dirname(REPO), "shared", "data")


def command_line(module, args):
    """The command that runs `module` with `args` again, for the headers of generated files."""
    return "PYTHONPATH=tools /usr/bin/python3 -m " + " ".join(shlex.quote(a) for a in [module, *args])
