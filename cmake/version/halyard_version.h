// The commit the tools were built from, for --version and the benchmarks'
// reports: `git describe --always --dirty` when the build was configured,
// "unknown" outside a git tree.
#pragma once

const char* halyardVersion();
