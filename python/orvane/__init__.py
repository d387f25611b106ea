"""orvane: the server-side core of a control system for quantum-computing experiments."""
