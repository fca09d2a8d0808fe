"""A plain-Python flattening of telemetry messages into features, with the
engine's identity composition: encoding path, "[", the row's tags (keys, then
mapped leaves), "]", the enclosing containers each followed by "__", the leaf.

It is the yardstick for pyixo: the benchmark measures the engine against it,
and the tests check that the engine ends with the same feature names and
values. It applies the engine's rules for rows (keys and content children in
message order, a "process-id" or bytes key drops the rest of the row, a key
without a value is left out) but none of its limits or counters.
"""
import math

from ixotools.telemetry_messages import Telemetry

WHOLE_NUMBERS = {"uint32_value", "uint64_value", "sint32_value", "sint64_value"}
U64 = (1 << 64) - 1
DROP_ROW = object()


def read_mapping(path: str) -> dict:
    """Leaf-to-key mapping file: encoding path -> set of leaf names; empty
    fields do not count, only the line feed is stripped."""
    mapping: dict[str, set[str]] = {}
    with open(path, "rb") as f:
        for line in f:
            fields = [x.decode(errors="surrogateescape") for x in line.rstrip(b"\n").split(b"|") if x]
            if fields:
                mapping.setdefault(fields[0], set()).update(fields[1:])
    return mapping


def _render_tag_value(field):
    """Text of a key's value; None leaves the key out, DROP_ROW drops the row."""
    case = field.WhichOneof("typed_value")
    if case is None:
        return None
    if case == "bytes_value":
        return DROP_ROW
    value = getattr(field, case)
    if case == "string_value":
        return value
    if case == "bool_value":
        return "true" if value else "false"
    if case in ("double_value", "float_value"):
        return f"{value:f}"
    return str(value)


def _float_feature(value: float) -> int:
    if math.isnan(value):
        return 1 << 63
    magnitude = abs(value)
    return int(magnitude) if magnitude < 2.0 ** 64 else 0


class Flattener:
    """Accumulates the features of the messages fed to it: flat name -> value."""

    def __init__(self, mapping: dict[str, set[str]] | None = None, float_features: bool = False,
                 bool_features: bool = False):
        self.mapping = mapping or {}
        self.float_features = float_features
        self.bool_features = bool_features
        self.features: dict[str, int] = {}

    def feed(self, payload: bytes) -> None:
        message = Telemetry.FromString(payload)
        path = message.encoding_path
        mapped = self.mapping.get(path, ())
        for row in message.data_gpbkv:
            self._row(path, mapped, row)

    def _row(self, path: str, mapped, row) -> None:
        tags = []
        for child in row.fields:
            if child.name == "keys":
                for key in child.fields:
                    if key.name == "process-id":
                        return
                    text = _render_tag_value(key)
                    if text is DROP_ROW:
                        return
                    if text is not None:
                        tags.append((key.name, text))
            elif child.name == "content":
                tags.extend(self._mapped_tags(child, mapped))
                level = [("tag", list(tags))]
                for node in child.fields:
                    self._visit(path, mapped, node, level)

    @staticmethod
    def _mapped_tags(container, mapped) -> list:
        tags = []
        for leaf in container.fields:
            if leaf.fields or leaf.name not in mapped or leaf.name == "process-id":
                continue
            text = _render_tag_value(leaf)
            if text is not None and text is not DROP_ROW:
                tags.append((leaf.name, text))
        return tags

    def _visit(self, path: str, mapped, node, level: list) -> None:
        """level: the entries above node, ("tag", [(key, value), ...]) or ("container", name)."""
        if not node.name:
            return
        if node.fields:
            inner = [*level, ("container", node.name), ("tag", self._mapped_tags(node, mapped))]
            for child in node.fields:
                self._visit(path, mapped, child, inner)
            return
        value = self._value(node)
        if value is not None:
            self.features[flat_name(path, level, node.name)] = value

    def _value(self, leaf):
        case = leaf.WhichOneof("typed_value")
        if case in WHOLE_NUMBERS:
            return getattr(leaf, case) & U64
        if case == "bool_value" and self.bool_features:
            return int(leaf.bool_value)
        if case in ("double_value", "float_value") and self.float_features:
            return _float_feature(getattr(leaf, case))
        return None


def flat_name(path: str, level: list, leaf: str) -> str:
    """P[k1=v1 k2=v2]c1__c2__leaf. Tags read key=value, blank-separated; a
    blank also starts the tag text when a container comes before the first tag."""
    kvp = ""
    leafpath = ""
    entries = 0
    for kind, item in level:
        if kind == "container":
            leafpath += item + "__"
            entries += 1
            continue
        for key, value in item:
            kvp += (" " if entries else "") + key + "=" + value
            entries += 2
    return f"{path}[{kvp}]{leafpath}{leaf}"
