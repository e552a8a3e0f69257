// SPDX-License-Identifier: MIT
// The calls imageFromHandle refuses and their texts, read from refusals.lua,
// the one table of them (its head says what the rows hold).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace refusals {

struct Case {
    std::string name;
    std::string kind;     // the name of its text
    std::string args;     // Lua code giving the argument list
    std::string message;  // the exact error
    bool host_object;     // uses `other`, which only native code can make
};

// The path of the table, for code that runs it in a Lua state of its own.
const char* path();

// The rows, read once; std::runtime_error when the table cannot be read.
const std::vector<Case>& cases();

// The text of kind with values in place of its %s, in order.
std::string text(const std::string& kind, std::initializer_list<std::string> values = {});

}  // namespace refusals
