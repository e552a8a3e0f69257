// SPDX-License-Identifier: MIT
// Start-up: the banner, the numbering check of the exported descriptor table,
// and the declaration of imageFromHandle into tesmop.cppmodule.

#include "harness.h"

#include <ostream>

#include <vormet/GeneralException.h>

namespace {

// The texts below are compared whole with what a start logs or throws. Each test sets up the
// tesmop global, passes an entry point to start(), then checks the returned log, error and stack
// growth, followed by what was declared. The starts share the fixture's Lua state, and the
// numbering tests also alter the global Tesmo_functions table, so the tables are rebuilt before
// each start and renumbering is undone by scope.
const char kBanner[] = "Tesmo CPP acceleration module starting...\n";
const char kBrokenTable[] = "Data of Tesmo_functions inconsistants!";
const char kNoTesmop[] = "Module tesmocpp not loaded within tesmo, bailing out (no tesmop global).";
const char kNoCppmodule[] = "Module tesmocpp not loaded within tesmo, bailing out (no cppmodule table into tesmop)";

// What one call of an entry point did.
struct Start {
    std::string log;
    std::string error;  // the GeneralException's message, empty when none
    int stack_growth;
};

// Runs one entry point and turns a GeneralException into data, so callers can check refused and
// successful starts in the same way.
Start start(Lua& lua, void (*entry)(Lua*)) {
    Start s;
    // Taken before the call, so values already on the stack don't count as growth.
    const int top = lua_gettop(lua.L);
    ::testing::internal::CaptureStderr();
    try {
        entry(&lua);
    } catch (const GeneralException& e) {
        s.error = e.what();
    }
    s.log = ::testing::internal::GetCapturedStderr();
    // Measured after the catch: a C++ throw doesn't unwind the Lua stack, so values left by a
    // refused start are counted.
    s.stack_growth = lua_gettop(lua.L) - top;
    return s;
}

// The type of the value stored under tesmop.cppmodule.imageFromHandle.
int declared_type(Lua& lua) {
    // Needs tesmop and cppmodule to be indexable. An absent function reads as LUA_TNIL, and the
    // three pushed values are popped again.
    lua_getglobal(lua.L, "tesmop");
    lua_getfield(lua.L, -1, "cppmodule");
    lua_getfield(lua.L, -1, "imageFromHandle");
    const int type = lua_type(lua.L, -1);
    lua_pop(lua.L, 3);
    return type;
}

using Registration = HostState;

TEST_F(Registration, ShippedTableDeclaresOneFunction) {
    for (auto entry : {init_plugin, luakor_init}) {
        // A fresh table for each entry point, so the second can't pass on the first one's
        // declaration.
        run("tesmop = { cppmodule = {} }");
        const Start s = start(lua, entry);
        EXPECT_EQ(s.error, "");
        EXPECT_EQ(s.log, kBanner);
        EXPECT_EQ(s.stack_growth, 0);
        run("local n = 0 for k, v in pairs(tesmop.cppmodule) do n = n + 1 end "
            "assert(n == 1, 'declared ' .. n) "
            "assert(type(tesmop.cppmodule.imageFromHandle) == 'function')");
    }
}

TEST_F(Registration, ShippedTableContents) {
    const lua_functypes_t& f = Tesmo_functions[0];
    EXPECT_EQ(f.number, 0);
    EXPECT_STREQ(f.name, "imageFromHandle");
    EXPECT_EQ(f.minargs, 2);
    EXPECT_EQ(f.maxargs, 2);
    EXPECT_EQ(f.argtypes[0], BLUA_TABLE);
    EXPECT_EQ(f.argtypes[1], BLUA_USERDATA);
    for (int i = 2; i < MAX_TYPE; i++) EXPECT_EQ(f.argtypes[i], 0) << "position " << i;
    EXPECT_EQ(Tesmo_functions[1].number, -1);
    EXPECT_EQ(Tesmo_functions[1].name, nullptr);
}

// Renumbers one record of the exported table for the length of a scope.
class Renumbered {
  public:
    // saved_ is read in the initializer list, before the body overwrites the number.
    Renumbered(int index, int number) : index_(index), saved_(Tesmo_functions[index].number) {
        Tesmo_functions[index].number = number;
    }
    ~Renumbered() { Tesmo_functions[index_].number = saved_; }
    // A copy would write the saved number back a second time, when its own scope ends.
    Renumbered(const Renumbered&) = delete;
    Renumbered& operator=(const Renumbered&) = delete;

  private:
    int index_;
    int saved_;
};

struct NumberingCase {
    const char* name;
    int index, number;
    const char* error;  // empty: the start succeeds
};

void PrintTo(const NumberingCase& c, std::ostream* os) { *os << c.name; }

// In gap_0_2 the terminator becomes 2, so the numbers run 0, 2 where 1 is due; in starts_at_1 the
// first record holds 1 instead of 0.
const NumberingCase kNumberingCases[] = {
    {"gap_0_2", 1, 2, kBrokenTable},
    {"starts_at_1", 0, 1, kBrokenTable},
    // The check passes a table that ends at once; the declaration goes by constant.
    {"first_record_terminator", 0, -1, ""},
};

class Numbering : public HostState, public ::testing::WithParamInterface<NumberingCase> {};

TEST_P(Numbering, CheckedAfterBannerBeforeAnyDeclaration) {
    const NumberingCase& c = GetParam();
    for (auto entry : {init_plugin, luakor_init}) {
        run("tesmop = { cppmodule = {} }");
        // Declared outside the block so that the result outlives the renumbering, which ends
        // before the expectations run.
        Start s;
        {
            Renumbered broken(c.index, c.number);
            s = start(lua, entry);
        }
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(s.log, kBanner);
        EXPECT_EQ(s.stack_growth, 0);
        // A non-empty expected error means nothing may have been declared, hence nil; an empty one
        // means the function must be there.
        EXPECT_EQ(declared_type(lua), *c.error ? LUA_TNIL : LUA_TFUNCTION);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Numbering, ::testing::ValuesIn(kNumberingCases), RowName());

// Where the tool's tables are missing, or reached through metamethods.
struct HostTablesCase {
    const char* name;
    const char* setup;
    const char* error;  // empty: the start succeeds
    // A refused start is expected to leave 1 value when tesmop is no table, and 2 when its
    // cppmodule is none.
    int stack_growth;
    const char* check;  // run after a successful start
};

void PrintTo(const HostTablesCase& c, std::ostream* os) { *os << c.name; }

// The last two rows succeed only if the lookups honour __index, as a raw read would find nil. They
// check mod directly; in the last, each lookup of tesmop builds a new outer table around that same
// mod.
const HostTablesCase kHostTablesCases[] = {
    {"no_tesmop", "tesmop = nil", kNoTesmop, 1, ""},
    {"tesmop_string", "tesmop = 'tesmop'", kNoTesmop, 1, ""},
    {"tesmop_number", "tesmop = 3", kNoTesmop, 1, ""},
    {"no_cppmodule", "tesmop = {}", kNoCppmodule, 2, ""},
    {"cppmodule_not_table", "tesmop = { cppmodule = true }", kNoCppmodule, 2, ""},
    {"cppmodule_from_index", "mod = {} tesmop = setmetatable({}, { __index = { cppmodule = mod } })", "", 0,
     "assert(type(mod.imageFromHandle) == 'function')"},
    {"tesmop_from_globals_index",
     "mod = {} tesmop = nil setmetatable(_G, { __index = function(_, k) "
     "if k == 'tesmop' then return { cppmodule = mod } end end })",
     "", 0, "assert(type(mod.imageFromHandle) == 'function')"},
};

class HostTables : public HostState, public ::testing::WithParamInterface<HostTablesCase> {};

TEST_P(HostTables, StartRefusesOrDeclares) {
    const HostTablesCase& c = GetParam();
    run(c.setup);
    const Start s = start(lua, init_plugin);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.log, kBanner);
    EXPECT_EQ(s.stack_growth, c.stack_growth);
    run(c.check);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostTables, ::testing::ValuesIn(kHostTablesCases), RowName());

}  // namespace
