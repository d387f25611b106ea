"""zento: the server program built on orvane, its demo stage services and its client."""
