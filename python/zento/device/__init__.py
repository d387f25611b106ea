"""The simulated device: a seeded transmon chip, the pulse compiler and the stage services that
play compiled steps on it in the pipeline."""
