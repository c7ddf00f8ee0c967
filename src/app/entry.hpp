#pragma once

namespace tarnlink::app {

// Reads the command line, picks exactly one mode and returns the process exit code.
int programMain(int argc, char** argv);

}  // namespace tarnlink::app
