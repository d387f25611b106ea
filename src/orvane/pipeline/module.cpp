/*
 * Defines the Python module pipeline: its docstring, then the StageQueue, Stage and pipeline
 * registrations in turn.
 */
#include <pybind11/pybind11.h>

#include "orvane/pipeline/pipeline.h"

PYBIND11_MODULE(pipeline, m) {
  m.doc() = "Stages of executor processes chained into one pipeline.";
  orvane::pipeline::register_stage_queue(m);
  orvane::pipeline::register_stage(m);
  orvane::pipeline::register_pipeline(m);
}
