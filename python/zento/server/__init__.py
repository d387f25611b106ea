"""The server program: ZentoServer on the factory, the declaration of the commands clients may call
and the gate that admits them, roles, the task journal and recovery, the configuration, and what
`zento serve` runs. Nothing is imported here, and the command line imports none of it but to
serve."""
