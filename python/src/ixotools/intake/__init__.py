"""Live intake: telemetry arriving over the network as devices send it (gRPC
and TCP dial-out), checked and handed through one bounded queue to the one
consumer thread that owns the engine."""
