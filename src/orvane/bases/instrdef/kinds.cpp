// The kinds of instruction the pipeline tests for; they add nothing to Instruction.
#include "orvane/bases/instrdef/instrdef.h"
#include "pyx/classes.h"

namespace orvane::instrdef {

void register_kinds(pybind11::module_& m, pybind11::handle instruction) {
  pyx::ClassBuilder(m, "Dummy", {instruction},
                    "The pipeline's answer when there is no result (tid -1, sid -1, cache [-1]).")
      .finish();
  pyx::ClassBuilder(m, "Finish", {instruction},
                    "Ends each executor that takes it; passed on to the next stage.")
      .finish();
  pyx::ClassBuilder(m, "Start", {instruction}, "Passes through the stages as any instruction.")
      .finish();
}

}  // namespace orvane::instrdef
