"""A picture of the anomalous features: one panel per injected anomaly (its
first feature) and per false alarm, the feature's rate (counters) or value
(gauges) over the recording, the anomaly's window shaded and each event that
names the feature marked. The recording is replayed through the engine to
get the series."""
from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ..anomalies import Anomaly
from ..driver import Driver, DriverEvents, DriverSettings, Round
from ..features import Engine
from ..tap import read_blocks

MAX_PANELS = 8
SAMPLE_MS = 5_000  # how often the replay looks at the store; finer than any sensor's interval


@dataclass
class Panel:
    title: str
    matches: Callable[[str, str], bool]   # (flat name, encoding path) -> is this the feature
    window: tuple[int, int] | None        # the anomaly's start and end, ms
    event_times: list[int]
    as_values: bool = False               # draw the values even of a counter (a reset shows in them)
    times: list[int] = field(default_factory=list)
    values: list[int] = field(default_factory=list)


def _anomaly_panel(a: Anomaly, events: Sequence[dict[str, Any]]) -> Panel:
    """The anomaly's first feature (by leaf path where the truth gives one:
    rx and tx counters share leaf names)."""
    keys = {f"{k}={v}" for k, v in a.keys.items()}
    leaf_path = a.leaf_paths[0] if a.leaf_paths else None
    leaf = a.leaves[0]

    def names_it(leaf_path_seen: str) -> bool:
        return leaf_path_seen == leaf_path if leaf_path else leaf_path_seen.rsplit("__", 1)[-1] == leaf

    def matches(name: str, path: str) -> bool:
        if path != a.encoding_path or not name.startswith(path + "["):
            return False
        tags, _, leaf_path_seen = name[len(path) + 1:].partition("]")
        return keys <= set(tags.split()) and names_it(leaf_path_seen)

    def entry_names_it(entry: dict[str, Any]) -> bool:
        sensor_path = entry.get("sensor_path") or ""
        return (sensor_path.startswith(a.encoding_path + "/")
                and names_it(sensor_path[len(a.encoding_path) + 1:].replace("/", "__"))
                and keys <= set((entry.get("sensor_path_tags") or "").split()))

    times = [e["timestamp"] for e in events if any(entry_names_it(c) for c in e.get("change_list", []))]
    title = f"{a.kind}: {leaf_path or leaf} {' '.join(sorted(keys))}"
    return Panel(title, matches, (a.start_ms, a.end_ms), times, as_values=a.kind == "counter-reset")


def _event_panel(event: dict[str, Any]) -> Panel:
    entry = event["change_list"][0]
    sensor_path, tags = entry["sensor_path"], entry.get("sensor_path_tags") or ""

    def matches(name: str, path: str) -> bool:
        prefix = f"{path}[{tags}]"
        return (sensor_path.startswith(path + "/") and name.startswith(prefix)
                and name[len(prefix):].replace("__", "/") == sensor_path[len(path) + 1:])

    leaf = sensor_path.rsplit("/", 1)[-1]
    return Panel(f"false alarm (event {event['EventId']}): {leaf} {tags}", matches, None, [event["timestamp"]])


class _Sampler(DriverEvents):
    """Keeps each panel's feature's samples at every round; without vacuums
    indices only grow, so a feature is looked up again only when the store's
    generation changes."""

    def __init__(self, panels: list[Panel]) -> None:
        self.panels = panels
        self.chosen: list[int | None] = [None] * len(panels)
        self.generation: int | None = None

    def round_closed(self, closed: Round) -> None:
        values, stamps = closed.readings()
        if closed.engine.generation() != self.generation:
            snapshot = closed.snapshot
            self.generation = snapshot.generation
            for p, panel in enumerate(self.panels):
                features = zip(snapshot.names, snapshot.encoding_paths, strict=True)
                self.chosen[p] = next((i for i, (n, e) in enumerate(features) if panel.matches(n, e)), None)
        for p, panel in enumerate(self.panels):
            i = self.chosen[p]
            if i is not None and (not panel.times or int(stamps[i]) > panel.times[-1]):
                panel.times.append(int(stamps[i]))
                panel.values.append(int(values[i]))


def _collect(recording: str, mapping: str | None, settings: Mapping[str, int], panels: list[Panel]) -> None:
    """Replays the recording on the detection's driver, with rounds at every
    SAMPLE_MS and no vacuums (so indexes only grow), and keeps each panel's
    feature's samples."""
    with Engine(settings, mapping) as engine, open(recording, "rb") as stream:
        driver = Driver(engine, DriverSettings(cadence_ms=SAMPLE_MS, vacuum_every=0), _Sampler(panels))
        for block in read_blocks(stream):
            driver.feed(block.payload)
        driver.close()


def _series(panel: Panel) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], str]:
    """Rates for a counter (values that never fall, but for one reset),
    values for a gauge; minutes from the first sample."""
    t = np.array(panel.times, np.float64)
    v = np.array(panel.values, np.float64)
    if not panel.as_values and len(v) > 2 and np.count_nonzero(np.diff(v) < 0) <= 1 and v[-1] > v[0]:
        dt = np.diff(t) / 1000.0
        rate = np.where(np.diff(v) >= 0, np.diff(v) / np.where(dt > 0, dt, 1.0), np.nan)
        return t[1:], rate, "rate per second"
    return t, v, "value"


def plot_features(out: str, recording: str, mapping: str | None, settings: Mapping[str, int],
                  anomalies: Sequence[Anomaly], events: Sequence[dict[str, Any]],
                  truth_matched: set[int] | None = None) -> None:
    """settings: the engine settings the detector ran with (float features
    among them), so that the same features exist."""
    import matplotlib as mpl
    mpl.use("Agg")  # files only, no screen
    import matplotlib.pyplot as plt

    matched = truth_matched if truth_matched is not None else set()
    panels = [_anomaly_panel(a, events) for a in anomalies]
    panels += [_event_panel(e) for e in events if e["EventId"] not in matched and e.get("change_list")]
    panels = panels[:MAX_PANELS]
    _collect(recording, mapping, settings, panels)
    start = min((p.times[0] for p in panels if p.times), default=0)
    figure, axes = plt.subplots(max(len(panels), 1), 1, figsize=(11, 2.4 * max(len(panels), 1)), squeeze=False)
    # With no panel an empty figure still has one axis.
    for axis, panel in zip(axes[:, 0], panels, strict=False):
        t, y, label = _series(panel)
        minutes = (t - start) / 60_000.0
        axis.plot(minutes, y, linewidth=1.0, color="tab:blue")
        if panel.window:
            axis.axvspan((panel.window[0] - start) / 60_000.0, (panel.window[1] - start) / 60_000.0,
                         color="tab:orange", alpha=0.25, label="injected anomaly")
        for n, when in enumerate(panel.event_times):
            axis.axvline((when - start) / 60_000.0, color="tab:red", linestyle="--", linewidth=1.2,
                         label="event" if n == 0 else None)
        axis.set_title(panel.title, fontsize=9, loc="left")
        axis.set_ylabel(label, fontsize=8)
        axis.tick_params(labelsize=8)
        if panel.window or panel.event_times:
            axis.legend(fontsize=7, loc="upper left")
    axes[-1, 0].set_xlabel("minutes into the recording")
    figure.tight_layout()
    figure.savefig(out, dpi=100)
    plt.close(figure)
