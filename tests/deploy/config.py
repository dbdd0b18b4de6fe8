"""Deployment settings for the test suite; tests point them at the simulated platform they run."""

_ULO_IP = "127.0.0.1"
_CLEAN_IP = "127.0.0.1:9"
