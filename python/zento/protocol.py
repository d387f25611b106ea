"""The name the experiment server answers to and its port, shared by the server and its clients."""
NAME = "ZentoServer"
DEFAULT_PORT = 2088
