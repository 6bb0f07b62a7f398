// Relay layer.
