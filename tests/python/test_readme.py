"""The README's Python quickstart runs as printed and reads what it fed."""
import json
import re
import subprocess
import sys
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def test_quickstart_runs_and_reads_back_both_counters():
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.DOTALL)
    assert blocks, "README has no Python block"
    probe = "\nimport json\nprint(json.dumps([names, values.tolist()]))\n"
    out = subprocess.run([sys.executable, "-c", blocks[0] + probe], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    names, values = json.loads(out.stdout.splitlines()[-1])
    by_value = dict(zip(values, names, strict=True))
    assert len(names) == 2 and set(by_value) == {1200, 800}
    assert "bytes-received" in by_value[1200] and "bytes-sent" in by_value[800]
