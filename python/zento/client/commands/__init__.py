"""The client subcommands of the zento command, one module per subject; each module's add_to
adds its subcommands."""
