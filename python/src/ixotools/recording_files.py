"""The files that go with a recorded stream, named after it, so that the
generator that writes them and the tools that read a recording agree on
where they are."""
from __future__ import annotations

import os


def mapping_beside(recording: str) -> str:
    """The leaf-to-key mapping file the generator writes beside a recording:
    its path with the suffix .l2kmap in place of the recording's own."""
    return os.path.splitext(recording)[0] + ".l2kmap"
