"""Stops the bridge that `marl-bridge url` started for an app-data directory,
so that the next `url` finds none (the cold road).

    stop_helper.py APP_DATA_DIR
"""

import sys
from pathlib import Path

import bridges

bridges.stop_helper(Path(sys.argv[1]))
