#include <pybind11/pybind11.h>

PYBIND11_MODULE(executor, m) { m.doc() = "The worker processes of the pipeline's stages."; }
