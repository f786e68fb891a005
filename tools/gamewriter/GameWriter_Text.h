// Small text helpers shared by the game-file writer's manifest readers.
#pragma once
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace kngw {

// Stores the message for the caller and answers false.
inline bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// The whitespace-separated words of a line.
inline std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> t;
    std::istringstream ss(line);
    std::string w;
    while (ss >> w) t.push_back(w);
    return t;
}

// The rest of the line after n words, without surrounding whitespace.
inline std::string After(const std::string& line, int n) {
    size_t i = 0;
    for (int k = 0; k < n; k++) {
        while (i < line.size() && std::isspace((unsigned char)line[i])) i++;
        while (i < line.size() && !std::isspace((unsigned char)line[i])) i++;
    }
    while (i < line.size() && std::isspace((unsigned char)line[i])) i++;
    std::string s = line.substr(i);
    while (!s.empty() && std::isspace((unsigned char)s.back())) s.pop_back();
    return s;
}

}  // namespace kngw
