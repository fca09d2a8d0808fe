"""The handle an engine context is driven through: a pyixo.Context, or, for
the module's global context, the pyixo module itself. The module's
context-level functions and a Context's methods come from one table (same
names, arguments and results), so code written against a Context drives
the global context when handed the module."""
from __future__ import annotations

from typing import cast

import pyixo

GLOBAL: pyixo.Context = cast("pyixo.Context", pyixo)
