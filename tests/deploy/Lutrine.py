"""Sibling module of the deployment: it only has to be importable."""
