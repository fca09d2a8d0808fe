"""A plain-text progress bar for long replays, on its own stream (stderr).

On a terminal it redraws one line in place, at most a few times a second; on
anything else (a log file, a pipe) it writes a line at each tenth of the way,
so that a log does not fill with carriage returns. Switched off, it shows
nothing.
"""
import time
from typing import TextIO

BAR_WIDTH = 30
REDRAW_SECONDS = 0.2


class Progress:
    def __init__(self, stream: TextIO, total_bytes: int, interactive: bool, enabled: bool = True):
        self.stream = stream
        self.enabled = enabled
        self.total = max(total_bytes, 1)
        self.interactive = interactive
        self.last_draw = 0.0
        self.last_tenth = 0
        self.drawn = False

    def update(self, done_bytes: int, messages: int) -> None:
        if not self.enabled:
            return
        share = min(done_bytes / self.total, 1.0)
        if self.interactive:
            now = time.monotonic()
            if now - self.last_draw < REDRAW_SECONDS and share < 1.0:
                return
            self.last_draw = now
            self.stream.write("\r" + self._line(share, messages))
            self.drawn = True
        else:
            tenth = int(share * 10)
            if tenth <= self.last_tenth:
                return
            self.last_tenth = tenth
            self.stream.write(self._line(share, messages) + "\n")
        self.stream.flush()

    def clear(self) -> None:
        """Wipes the bar so that a line printed on the same terminal starts clean."""
        if self.drawn:
            self.stream.write("\r" + " " * (BAR_WIDTH + 40) + "\r")
            self.stream.flush()
            self.drawn = False

    def finish(self) -> None:
        if self.drawn:
            self.stream.write("\n")
            self.stream.flush()
            self.drawn = False

    @staticmethod
    def _line(share: float, messages: int) -> str:
        filled = int(share * BAR_WIDTH)
        return f"[{'#' * filled}{'-' * (BAR_WIDTH - filled)}] {share * 100:5.1f}% {messages} messages"
