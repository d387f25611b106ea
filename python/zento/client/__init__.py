"""The client: zento.Client for notebooks and scripts, and the `zento` command line."""
