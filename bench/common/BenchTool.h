// Timing an outside tool from a side-by-side benchmark: a tool that measures
// itself prints its own seconds, which this reads back.
#pragma once
#include <cstdio>
#include <string>

namespace knbench {

// The first number the command prints (-1 when it cannot run or prints none).
inline double ToolSeconds(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    double s = -1;
    if (std::fscanf(p, "%lf", &s) != 1) s = -1;
    pclose(p);
    return s;
}

}  // namespace knbench
