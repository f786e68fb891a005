// Assembler text of a try block for written test games: the body runs under
// the try hook; a thrown error leaves the hook, finishes the catch and pushes
// the error's message for onMessage to consume. label makes the block's two
// labels ("c<label>", "d<label>") unique within its unit; the unit needs a
// local slot for local.e.
#pragma once
#include <string>

namespace kntest {

inline std::string TryCatchAsm(const std::string& body, const std::string& label, const std::string& onMessage) {
    return "    push.i -1\n    conv.i.v\n    push.i @c" + label + "\n    conv.i.v\n    call.i @@try_hook@@ 2\n    popz.v\n" +
           body + "    call.i @@try_unhook@@ 0\n    popz.v\n    b d" + label + "\nc" + label +
           ":\n    pop.v.v local.e\n    call.i @@try_unhook@@ 0\n    popz.v\n    call.i @@finish_catch@@ 0\n"
           "    popz.v\n    push.v local.e\n    push.v stack.message\n" +
           onMessage + "d" + label + ":\n";
}

}  // namespace kntest
