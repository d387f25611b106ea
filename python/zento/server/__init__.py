"""The server program: ZentoServer on the factory, the command gate clients reach, roles, the task
journal and recovery, the configuration, and the `zento serve` subcommand. Nothing is imported
here, so that the command line loads only what a subcommand needs."""
