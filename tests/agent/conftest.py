"""Makes the contracts' shared checks (contractchecks.py) importable from the sub-packages."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
