"""Generates the Python modules of our .proto files (the dial-out service,
the top level of a telemetry message) when
the package is built, so that they always match the file and are never kept
in the repository. A regular build writes them into the build tree; an
editable install writes them beside the .proto in src/, where the editable
package is imported from."""
import subprocess
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

SERVICE_PROTOS = ["ixotools/intake/mdt_dialout.proto"]  # messages and a gRPC service
MESSAGE_PROTOS = ["ixotools/telemetry_top.proto"]


class BuildPyWithGrpcModules(build_py):
    def run(self) -> None:
        super().run()
        source = Path(__file__).resolve().parent / "src"
        target = source if self.editable_mode else Path(self.build_lib)
        # The include root is src/, so the generated modules import each
        # other by their package names.
        for protos, service_out in ((SERVICE_PROTOS, [f"--grpc_python_out={target}"]), (MESSAGE_PROTOS, [])):
            subprocess.run([sys.executable, "-m", "grpc_tools.protoc", f"-I{source}", f"--python_out={target}",
                            f"--pyi_out={target}", *service_out, *(str(source / p) for p in protos)], check=True)


setup(cmdclass={"build_py": BuildPyWithGrpcModules})
