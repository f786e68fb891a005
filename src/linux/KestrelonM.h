#pragma once

// The runner's process entry: banner, command line, restart loop.
int Kestrelon_Main(int argc, char** argv);
