"""Python tools around the IXO engine: telemetry message classes, recorded
streams, the synthetic recording generator and the replay command."""
