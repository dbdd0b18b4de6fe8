"""Python companion tools for the Corvane soft-sensor extension module."""
