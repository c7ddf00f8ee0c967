// What the program does first, before any Platform exists: per-monitor DPI awareness (v2) where
// the system offers it, blocks of 128 KiB and more taken straight from the system and given back
// when freed (natively; the Windows heap does so by itself), and the program's arguments decoded.
// Both settings hold for the whole process, so they come before the first window and the first
// large allocation; main() calls this once.
#pragma once

#include <string>
#include <vector>

namespace tarnlink::platform {

// The program's command-line arguments after the program name, as UTF-8: on Windows from the
// process's own command line (argc/argv are ignored there), natively from argv.
std::vector<std::string> beginProcess(int argc, char** argv);

}  // namespace tarnlink::platform
