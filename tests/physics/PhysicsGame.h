// Writing and running small physics games: assembler helpers for calls and
// printed values, and the parse of "tag v1 v2 ..." lines the games print.
#pragma once
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../common/BuiltinHarness.h"

namespace physicstest {

// A builtin call whose result is dropped.
inline std::string Do(const std::string& fn, const std::string& args = "") {
    return "    .call " + fn + " " + args + "\n    popz.v\n";
}
// A builtin call whose result goes into a variable (self.x, global.g ...).
inline std::string Set(const std::string& var, const std::string& fn, const std::string& args = "") {
    return "    .call " + fn + " " + args + "\n    pop.v.v " + var + "\n";
}
inline std::string Assign(const std::string& var, double v) {
    std::ostringstream s;
    s.precision(17);
    s << v;
    return "    push.d " + s.str() + "\n    conv.d.v\n    pop.v.v " + var + "\n";
}
// Prints "tag v1 v2 ..." with each value to nine decimals.
inline std::string Print(const std::string& tag, const std::vector<std::string>& values) {
    std::string s = "    push.s \"" + tag + "\"\n    conv.s.v\n";
    for (const std::string& v : values)
        s += "    push.s \" \"\n    conv.s.v\n    add.v.v\n    .call string_format " + v + " 0 9\n    add.v.v\n";
    return s + "    call.i show_debug_message 1\n    popz.v\n";
}
inline std::string Unit(const std::string& name, const std::string& body) { return ".code " + name + "\n" + body + ".end\n"; }

// Every printed line that starts with the tag, as its numbers.
inline std::vector<std::vector<double>> Lines(const std::string& output, const std::string& tag) {
    std::vector<std::vector<double>> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string t;
        if (!(w >> t) || t != tag) continue;
        std::vector<double> v;
        for (double d; w >> d;) v.push_back(d);
        out.push_back(v);
    }
    return out;
}

// A one-room physics game: the manifest's objects and room lines go in
// as given; the room has a world with gravity (0, 10) and scale 0.1 unless
// roomLines says otherwise. The game ends through an alarm of a controller
// after `frames` frames.
inline kntest::GameRun RunPhysicsGame(const std::string& objects, const std::string& roomLines,
                                      const std::string& source, int frames, int gameSpeed = 60) {
    const std::string manifest = "game PhysicsGame\nwindow 64 64\nspeed " + std::to_string(gameSpeed) +
                                 "\nsource game.asm\n" + objects +
                                 "object obj_end\n  event 0 0 end_create\n  event 2 0 end_alarm\nend\n"
                                 "room rm_main\n  size 640 480\n  layer Instances 0 instances\n" +
                                 roomLines + "  instance obj_end 0 0\nend\nrooms 0\n";
    const std::string ends = Unit("end_create", "    push.i.e " + std::to_string(frames) +
                                                    "\n    conv.i.v\n    push.i.e 0\n    pop.v.v self.alarm[]\n") +
                             Unit("end_alarm", Do("game_end", "0"));
    return kntest::RunWrittenGame(manifest, source + ends, "-headless", 120);
}

}  // namespace physicstest
