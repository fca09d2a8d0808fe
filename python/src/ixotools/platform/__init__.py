"""The platform for detection processes written in Python: the system
database (records in their JSON form, encoded by the platform's own codec),
trace buffers and error texts, over the platform's shared libraries (ctypes;
no command-line tool is run).

The libraries are looked up in the folder IXO_LIB_DIR names when it is set (a
build tree's lib/), else by the system loader. The database file and the
trace folder are the platform layers' own settings (QUARN_DB, MIRTEL_DIR)."""
from ._database import Database, Item
from ._errors import PlatformError, RecordError, strerror
from ._failure_cause import Cause, errno_cause, failure_cause
from ._location import database_file
from ._native import load_libraries
from ._records import record_types
from ._trace import TraceBuffer

__all__ = ["Cause", "Database", "Item", "PlatformError", "RecordError", "TraceBuffer", "database_file",
           "errno_cause", "failure_cause", "load_libraries", "record_types", "strerror"]
