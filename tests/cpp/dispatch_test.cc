// SPDX-License-Identifier: MIT
// The call path into native code: the argument validator of LuaHelpers on a
// test-only bound class, the stack predicates of Lua, recast<Handle>, and the
// calls that imageFromHandle refuses.

#include "harness.h"

#include <ostream>

#include "refusals.h"

namespace refusals {
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
}  // namespace refusals

// Test-only bound classes, at global scope so that their type names are "5Probe"...
class Probe : public Base {};
class ProbeChild : public Probe {};

namespace {

// Record 1 is the one under test: a validator that used any other record
// would see the zero counts of record 0.
lua_functypes_t probe_table[] = {
    {0, "unused", 0, 0, {0}},
    {1, "probe", 1, 1, {0}},
    {-1, nullptr, 0, 0, {0}},
};

// Hands back what the validator passed on: n, caller and the stack height.
int probe_static(Lua* L, int n, int caller) {
    const int top = L->gettop();
    lua_pushinteger(L->L, n);
    lua_pushinteger(L->L, caller);
    lua_pushinteger(L->L, top);
    return 3;
}

int probe_function(lua_State* L) {
    return LuaHelpers<Probe>::method_multiplex(1, L, nullptr, probe_static, probe_table, false);
}

lua_functypes_t poke_table[] = {
    {0, "poke", 1, 1, {BLUA_NUMBER}},
    {-1, nullptr, 0, 0, {0}},
};

// Hands back n, the object as a light userdata and the first argument.
int poke_method(Lua* L, int n, Probe* obj, int caller) {
    (void)caller;
    lua_pushinteger(L->L, n);
    lua_pushlightuserdata(L->L, obj);
    lua_pushvalue(L->L, 2);
    return 3;
}

int poke_function(lua_State* L) {
    return LuaHelpers<Probe>::method_multiplex(0, L, poke_method, nullptr, poke_table, true);
}

int recast_handle(lua_State* L) {
    return Lua::protect(L, [L] {
        lua_pushlightuserdata(L, Lua::find(L)->recast<Handle>(1));
        return 1;
    });
}

// Globals the rows refer to: light and full userdata, a coroutine, host
// objects of several classes (each with <name>_ptr, its pointer), and the
// validator probes.
class Values : public HostState {
  protected:
    void SetUp() override {
        HostState::SetUp();
        lua_pushlightuserdata(lua.L, this);
        set_global("light");
        lua_newuserdata(lua.L, 8);
        set_global("full");
        run("co = coroutine.create(function() end)");
        object("base", new Base);
        object("probe_obj", new Probe);
        object("child", new ProbeChild);
        object("memory", new MemoryHandle("ab", 2));
        object("counting", new CountingHandle({1}));
        lua_register(lua.L, "probe", probe_function);
        lua_register(lua.L, "poke", poke_function);
        lua_register(lua.L, "recast", recast_handle);
    }

    void object(const char* name, Base* obj) {
        push_object(obj);
        set_global(name);
        lua_pushlightuserdata(lua.L, obj);
        set_global((std::string(name) + "_ptr").c_str());
    }

    // Runs "return pcall(...)" on the given call; leaves its results on the stack.
    void pcall_chunk(const std::string& call) {
        lua_settop(lua.L, 0);
        ASSERT_EQ(luaL_dostring(lua.L, ("return pcall(" + call + ")").c_str()), 0) << lua_tostring(lua.L, -1);
    }
};

// One argument slot: its masks, the counts, the values passed, and whether they fit.
struct MaskCase {
    int mask0, mask1, minargs, maxargs;
    const char* args;
    bool fits;
};

void PrintTo(const MaskCase& c, std::ostream* os) {
    *os << "masks " << c.mask0 << "," << c.mask1 << " args " << c.minargs << "-" << c.maxargs << " (" << c.args << ")";
}

const int kObjectOrTable = BLUA_OBJECT | BLUA_TABLE;

const MaskCase kMaskCases[] = {
    {BLUA_ANY, 0, 1, 1, "nil", true},
    {BLUA_ANY, 0, 1, 1, "false", true},
    {BLUA_ANY, 0, 1, 1, "12", true},
    {BLUA_ANY, 0, 1, 1, "'s'", true},
    {BLUA_ANY, 0, 1, 1, "{}", true},
    {BLUA_ANY, 0, 1, 1, "print", true},
    {BLUA_ANY, 0, 1, 1, "full", true},
    {BLUA_ANY, 0, 1, 1, "light", true},
    {BLUA_ANY, 0, 1, 1, "co", false},
    {BLUA_OBJECT, 0, 1, 1, "nil", true},
    {BLUA_OBJECT, 0, 1, 1, "base", true},
    {BLUA_OBJECT, 0, 1, 1, "{ __obj = full }", true},
    {BLUA_OBJECT, 0, 1, 1, "{ __obj = light }", true},
    {BLUA_OBJECT, 0, 1, 1, "setmetatable({}, { __index = { __obj = full } })", true},
    {BLUA_OBJECT, 0, 1, 1, "{ __obj = 1 }", false},
    {BLUA_OBJECT, 0, 1, 1, "{}", false},
    {BLUA_OBJECT, 0, 1, 1, "full", false},
    {BLUA_OBJECT, 0, 1, 1, "false", false},
    {kObjectOrTable, 0, 1, 1, "{}", true},
    {kObjectOrTable, 0, 1, 1, "base", true},
    {BLUA_TABLE, 0, 1, 1, "full", false},
    {BLUA_BOOLEAN, 0, 1, 1, "false", true},
    {BLUA_BOOLEAN, 0, 1, 1, "nil", false},
    {BLUA_NUMBER, 0, 1, 1, "12", true},
    {BLUA_NUMBER, 0, 1, 1, "'12'", true},
    {BLUA_NUMBER, 0, 1, 1, "'1x'", false},
    {BLUA_STRING, 0, 1, 1, "12", true},
    {BLUA_STRING, 0, 1, 1, "{}", false},
    {BLUA_FUNCTION, 0, 1, 1, "print", true},
    {BLUA_FUNCTION, 0, 1, 1, "'print'", false},
    {BLUA_NIL, 0, 1, 1, "nil", true},
    {BLUA_NIL, 0, 1, 1, "false", false},
    {BLUA_USERDATA, 0, 1, 1, "full", true},
    {BLUA_USERDATA, 0, 1, 1, "light", true},
    {BLUA_USERDATA, 0, 1, 1, "base", false},
    {0, 0, 1, 1, "nil", false},
    {0, 0, 1, 1, "12", false},
    {256 | 512, 0, 1, 1, "nil", false},
    {256 | 512, 0, 1, 1, "{}", false},
    {256 | BLUA_TABLE, 0, 1, 1, "{}", true},
    // Counts; an absent optional argument is never checked.
    {BLUA_NUMBER, 0, 1, 2, "12", true},
    {BLUA_NUMBER, 0, 1, 2, "12, 13", false},
    {BLUA_NUMBER, BLUA_NIL, 1, 2, "12, nil", true},
    {BLUA_ANY, 0, 1, 1, "", false},
    {BLUA_ANY, 0, 1, 1, "1, 2", false},
    {BLUA_OBJECT, BLUA_NUMBER, 2, 2, "base, 5", true},
};

class Masks : public Values, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(Masks, FitsOrRaisesTheFunctionMessage) {
    const MaskCase& c = GetParam();
    lua_functypes_t& f = probe_table[1];
    f.minargs = c.minargs;
    f.maxargs = c.maxargs;
    f.argtypes[0] = c.mask0;
    f.argtypes[1] = c.mask1;

    pcall_chunk(std::string("probe") + (*c.args ? ", " : "") + c.args);
    ASSERT_EQ(lua_toboolean(lua.L, 1) != 0, c.fits) << lua_tostring(lua.L, 2);
    if (c.fits) {
        const int n = static_cast<int>(lua_tointeger(lua.L, 2));
        EXPECT_EQ(lua_tointeger(lua.L, 3), 1) << "caller";
        EXPECT_EQ(lua_tointeger(lua.L, 4), n) << "stack height seen by the handler";
    } else {
        EXPECT_STREQ(lua_tostring(lua.L, 2), "Invalid arguments to function `5Probe probe'");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Masks, ::testing::ValuesIn(kMaskCases));

// The object test runs first and looks "__obj" up through metamethods; the
// table test alone never looks it up.
TEST_F(Values, ObjectLookupComesFirstAndIsNotRaw) {
    run("hits = 0 watched = setmetatable({}, { __index = function() hits = hits + 1 end })");
    lua_functypes_t& f = probe_table[1];
    f.minargs = f.maxargs = 1;
    for (int mask : {kObjectOrTable, static_cast<int>(BLUA_TABLE)}) {
        f.argtypes[0] = mask;
        run("hits = 0 assert(pcall(probe, watched))");
        lua_getglobal(lua.L, "hits");
        EXPECT_EQ(lua_tointeger(lua.L, -1), mask == BLUA_TABLE ? 0 : 1) << "mask " << mask;
        lua_pop(lua.L, 1);
    }
}

// Method path: self at index 1, of the bound class, not counted in n.
struct MethodCase {
    const char* args;
    const char* self_ptr;  // the global holding self's pointer; null: the call fails
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << "poke(" << c.args << ")"; }

const MethodCase kMethodCases[] = {
    {"probe_obj, 5", "probe_obj_ptr"},
    {"child, '7'", "child_ptr"},
    {"probe_obj, 'x'", nullptr},
    {"probe_obj", nullptr},
    {"probe_obj, 5, 6", nullptr},
    {"base, 5", nullptr},
    {"5, 5", nullptr},
    {"", nullptr},
};

class Method : public Values, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(Method, CountsArgumentsAfterSelf) {
    const MethodCase& c = GetParam();
    pcall_chunk(std::string("poke") + (*c.args ? ", " : "") + c.args);
    ASSERT_EQ(lua_toboolean(lua.L, 1) != 0, c.self_ptr != nullptr) << lua_tostring(lua.L, 2);
    if (c.self_ptr) {
        EXPECT_EQ(lua_tointeger(lua.L, 2), 1) << "n";
        lua_getglobal(lua.L, c.self_ptr);
        EXPECT_EQ(lua_touserdata(lua.L, 3), lua_touserdata(lua.L, -1)) << "self";
        EXPECT_TRUE(lua_isnumber(lua.L, 4)) << "first argument";
    } else {
        EXPECT_STREQ(lua_tostring(lua.L, 2), "Invalid arguments to method `5Probe::poke'");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Method, ::testing::ValuesIn(kMethodCases));

// recast<Handle>: Handle or derived classes pass, anything else is an error.
struct RecastCase {
    const char* value;
    std::string result;  // the pointer global on success, else the message
    bool ok;
};

void PrintTo(const RecastCase& c, std::ostream* os) { *os << "recast(" << c.value << ")"; }

const RecastCase kRecastCases[] = {
    {"memory", "memory_ptr", true},
    {"counting", "counting_ptr", true},
    {"base", refusals::text("not_a_stream", {"4Base"}), false},
    {"child", refusals::text("not_a_stream", {"10ProbeChild"}), false},
    {"nil", refusals::text("no_object"), false},
    {"12", refusals::text("no_object"), false},
    {"{}", refusals::text("no_object"), false},
    {"full", refusals::text("no_object"), false},
    {"{ __obj = full }", refusals::text("no_object"), false},
};

class Recast : public Values, public ::testing::WithParamInterface<RecastCase> {};

TEST_P(Recast, GivesHandleOrRaises) {
    const RecastCase& c = GetParam();
    pcall_chunk(std::string("recast, ") + c.value);
    ASSERT_EQ(lua_toboolean(lua.L, 1) != 0, c.ok) << lua_tostring(lua.L, 2);
    if (c.ok) {
        lua_getglobal(lua.L, c.result.c_str());
        EXPECT_EQ(lua_touserdata(lua.L, 2), lua_touserdata(lua.L, -1));
    } else {
        EXPECT_EQ(std::string(lua_tostring(lua.L, 2)), c.result);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Recast, ::testing::ValuesIn(kRecastCases));

// Inline stack members of Lua, on the values a chunk returns.
struct StackCase {
    const char* name;
    const char* values;  // a chunk whose results make the stack
    double (*probe)(Lua& L);
    double expected;
};

void PrintTo(const StackCase& c, std::ostream* os) { *os << c.name; }

const StackCase kStackCases[] = {
    {"isnil_nil", "return nil", [](Lua& L) -> double { return L.isnil(1); }, 1},
    {"isnil_above_top", "return nil", [](Lua& L) -> double { return L.isnil(2); }, 0},
    {"isboolean_false", "return false", [](Lua& L) -> double { return L.isboolean(-1); }, 1},
    {"isnumber_numeric_string", "return '10'", [](Lua& L) -> double { return L.isnumber(1); }, 1},
    {"isnumber_other_string", "return '1x'", [](Lua& L) -> double { return L.isnumber(1); }, 0},
    {"isstring_number", "return 10", [](Lua& L) -> double { return L.isstring(1); }, 1},
    {"istable_object", "return base", [](Lua& L) -> double { return L.istable(1); }, 1},
    {"isfunction_string", "return 'print'", [](Lua& L) -> double { return L.isfunction(1); }, 0},
    {"isuserdata_light", "return light", [](Lua& L) -> double { return L.isuserdata(1); }, 1},
    {"islightuserdata_full", "return full", [](Lua& L) -> double { return L.islightuserdata(1); }, 0},
    {"islightuserdata_light", "return light", [](Lua& L) -> double { return L.islightuserdata(1); }, 1},
    {"pop_0", "return 1, 2, 3", [](Lua& L) -> double { L.pop(0); return L.gettop(); }, 3},
    {"pop_2", "return 1, 2, 3", [](Lua& L) -> double { L.pop(2); return L.gettop() * 10 + L.tonumber(-1); }, 11},
    {"tonumber_string", "return '12'", [](Lua& L) -> double { return L.tonumber(1); }, 12},
    {"tonumber_table", "return {}", [](Lua& L) -> double { return L.tonumber(1); }, 0},
    {"getstate", "return", [](Lua& L) -> double { return L.getstate() == L.L; }, 1},
};

class Stack : public Values, public ::testing::WithParamInterface<StackCase> {};

TEST_P(Stack, Member) {
    const StackCase& c = GetParam();
    lua_settop(lua.L, 0);
    ASSERT_EQ(luaL_dostring(lua.L, c.values), 0) << lua_tostring(lua.L, -1);
    EXPECT_EQ(c.probe(lua), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, Stack, ::testing::ValuesIn(kStackCases), RowName());

// imageFromHandle refusing a call, every row of the one table of refusals:
// the message, an unread stream and an untouched image.
class Refusal : public Values, public ::testing::WithParamInterface<refusals::Case> {};

TEST_P(Refusal, RaisesAndReadsNothing) {
    const refusals::Case& c = GetParam();
    init_plugin(&lua);
    imImage* im = push_image(4, 4, 0xAA);
    set_global("img");
    push_image(256, 256);
    set_global("wide");
    CountingHandle* h = push_object(new CountingHandle(Bytes(16, 1)));
    set_global("h");
    push_object(new String("not a stream"));
    set_global("other");
    push_object(new MemoryHandle("abc", 3))->seek(10);
    set_global("past");
    run("cfg = { h = h, width = 4, height = 4, bpp = 8 } "
        "gone = im.ImageCreate(4, 4, im.RGB, im.BYTE) gone:Destroy()");

    pcall_chunk("tesmop.cppmodule.imageFromHandle" + (c.args.empty() ? "" : ", " + c.args));
    EXPECT_FALSE(lua_toboolean(lua.L, 1));
    EXPECT_EQ(std::string(lua_tostring(lua.L, 2)), c.message);
    EXPECT_EQ(h->log(), "");
    for (int i = 0; i < 3; i++) EXPECT_EQ(plane(im, i), repeat(16, 0xAA));
}

INSTANTIATE_TEST_SUITE_P(Rows, Refusal, ::testing::ValuesIn(refusals::cases()),
                         [](const ::testing::TestParamInfo<refusals::Case>& info) { return info.param.name; });

// The dispatcher does nothing for a function number it does not know: it
// returns 0 without touching the stack, the image or the stream, and logs
// nothing, whatever the arguments on the stack.
TEST_F(Values, DispatcherIgnoresOtherFunctionNumbers) {
    init_plugin(&lua);
    const int verbosity = Base::getverbosity();
    Base::setverbosity(10);
    for (int caller : {1, -1, 2, 1000}) {
        SCOPED_TRACE("function number " + std::to_string(caller));
        lua_settop(lua.L, 0);
        CountingHandle* h = new CountingHandle(Bytes(16, 1));
        push_config(h, {{"width", 4}, {"height", 4}, {"bpp", 8}});
        imImage* im = push_image(4, 4, 0xAA);
        ::testing::internal::CaptureStderr();
        const int results = sLua_Tesmo::Tesmo_proceed_statics(&lua, 2, caller);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(results, 0);
        EXPECT_EQ(lua_gettop(lua.L), 2);
        EXPECT_TRUE(lua_istable(lua.L, 1));
        EXPECT_TRUE(lua_isuserdata(lua.L, 2));
        EXPECT_EQ(log, "");
        EXPECT_EQ(h->log(), "");
        EXPECT_EQ(plane(im, 0), repeat(16, 0xAA));
    }
    Base::setverbosity(verbosity);
}

TEST_F(Values, AcceptedCallReturnsNothing) {
    init_plugin(&lua);
    push_image(2, 2);
    set_global("img");
    run("local n = select('#', tesmop.cppmodule.imageFromHandle("
        "{ h = MemoryHandle('abcd'), width = 2, height = 2, bpp = 8 }, img)) "
        "assert(n == 0, n .. ' results')");
}

}  // namespace
