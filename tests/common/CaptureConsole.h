// A console that keeps everything written to it, for checks on messages.
// Installing it (and putting the previous one back) is up to the user.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/Console.h"

namespace kntest {

struct CaptureConsole final : tagIConsole {
    std::string text;
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override {
        char buf[16384];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        text += buf;
    }
};

}  // namespace kntest
