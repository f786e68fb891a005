// The recursive Fibonacci script in assembler text, which several test
// programs call as "fib" (the program adds its own units after it).
#pragma once
#include <string>

inline constexpr const char kFibScriptSource[] = R"(
.code knl_Script_fib args=1 script
    push.v arg.argument0
    push.i.e 2
    set.i.v lt
    bf recurse
    push.v arg.argument0
    ret.v
recurse:
    push.v arg.argument0
    push.i.e 1
    sub.i.v
    call.i fib 1
    push.v arg.argument0
    push.i.e 2
    sub.i.v
    call.i fib 1
    add.v.v
    ret.v
.end
)";
