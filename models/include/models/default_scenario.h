// Where the tools find scenarios/default.scn when no --scenario is given,
// wherever the tree or the tools were moved: nothing of the build machine's
// paths is compiled in.
#pragma once

#include <string>

namespace models {

// The first of these that is a file:
//   1. for DIR the running program's folder, then each folder above it:
//      DIR/scenarios/default.scn (a build tree inside the source tree, as
//      build/host/bin), then DIR/share/halyard/scenarios/default.scn (an
//      installed tree: PREFIX/bin beside PREFIX/share/halyard);
//   2. scenarios/default.scn in the working directory.
// Else the relative path of 2, so that the refusal names it.
std::string defaultScenarioPath();

}  // namespace models
