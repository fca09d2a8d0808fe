"""The dial-out service as the generated modules describe it: the request
message class and the method's path, read from the compiled descriptor so
that the listener and the sender cannot disagree with the .proto file."""
from __future__ import annotations

from .mdt_dialout_pb2 import DESCRIPTOR, MdtDialoutArgs

SERVICE = DESCRIPTOR.services_by_name["gRPCMdtDialout"]
METHOD = SERVICE.methods_by_name["MdtDialout"]
METHOD_PATH = f"/{SERVICE.full_name}/{METHOD.name}"

__all__ = ["METHOD", "METHOD_PATH", "SERVICE", "MdtDialoutArgs"]


def encode(args: MdtDialoutArgs) -> bytes:
    return args.SerializeToString()


def decode(data: bytes) -> MdtDialoutArgs:
    return MdtDialoutArgs.FromString(data)
