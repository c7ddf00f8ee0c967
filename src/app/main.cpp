// Process entry: Tarnlink.exe and the native tarnlink share this; the mode table picks the job.
#include "app/entry.hpp"

int main(int argc, char** argv) { return tarnlink::app::programMain(argc, argv); }
