"""The reference detection process (ixo-detect) and its scoring (ixo-score):
the detection method (method.py), events and their records (events.py),
what the service publishes (publish.py, service_stats.py, subscriptions.py),
its trace points (trace_points.py) and the service loop (service.py)."""
