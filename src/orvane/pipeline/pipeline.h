/*
 * Declares the functions that add the pipeline module's classes to a module being built.
 */
#pragma once
#include <pybind11/pybind11.h>

namespace orvane::pipeline {

void register_stage(pybind11::module_& m);
void register_pipeline(pybind11::module_& m);
void register_stage_queue(pybind11::module_& m);

}  // namespace orvane::pipeline
