"""The service's log lines as the tests read them: "PROGRAM: TIME LEVEL
MESSAGE", where TIME is UTC to the millisecond. plain() leaves out the time
and the level, for a test about what a line says, not when."""
import re

LINE = re.compile(r"^([\w-]+): (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (debug|info|warning|error|critical) ",
                  re.MULTILINE)


def plain(text):
    return LINE.sub(r"\1: ", text)
