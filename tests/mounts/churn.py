"""A tree that changes while it is read."""

from __future__ import annotations

import os
import random
import shutil
import threading
import time
from pathlib import Path
from typing import Union


class TreeChurn:
    """A thread that keeps changing the tree under `root` (creating, filling,
    renaming and removing files and directories) until the block ends.
    Only names it made itself are removed or moved, all below `root`."""

    def __init__(self, root: Union[str, Path], seed: int = 0, pause: float = 0.0005) -> None:
        self.root = os.path.abspath(root)
        self.rng = random.Random(seed)
        self.pause = pause
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.changes = 0

    def __enter__(self) -> "TreeChurn":
        self.thread.start()
        return self

    def _run(self) -> None:
        dirs = [d for d, _, _ in os.walk(self.root)]
        made: list[str] = []
        made_dirs: list[str] = []
        n = 0
        while not self.stopping.is_set():
            n += 1
            rng = self.rng
            action = rng.randrange(5)
            try:
                if action == 0 or not made:
                    p = os.path.join(rng.choice(dirs + made_dirs), f"churn{n}")
                    with open(p, "wb") as f:
                        f.write(b"c" * rng.randrange(100))
                    made.append(p)
                elif action == 1:
                    p = os.path.join(rng.choice(dirs), f"churnd{n}")
                    os.mkdir(p)
                    made_dirs.append(p)
                elif action == 2:
                    p = made.pop(rng.randrange(len(made)))
                    q = os.path.join(rng.choice(dirs + made_dirs), f"moved{n}")
                    os.rename(p, q)
                    made.append(q)
                elif action == 3:
                    os.unlink(made.pop(rng.randrange(len(made))))
                elif made_dirs:
                    shutil.rmtree(made_dirs.pop(rng.randrange(len(made_dirs))))
                    made = [p for p in made if os.path.exists(p)]
                self.changes += 1
            except OSError:
                pass
            time.sleep(self.pause)

    def __exit__(self, *exc) -> None:
        self.stopping.set()
        self.thread.join()
