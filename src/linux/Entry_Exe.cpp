// Process entry of the runner executable.
#include "linux/KestrelonM.h"

int main(int argc, char** argv) { return Kestrelon_Main(argc, argv); }
