// SPDX-License-Identifier: MIT
// The framework's wrapper of a Lua state, its script objects, and the binding
// layer every plug-in compiles in: descriptor records and the argument validator.
//
// How errors leave native code
// ----------------------------
// Native code reports a script error with Lua::error(message). It never
// returns, and it does not call lua_error itself: it throws a
// GeneralException. Every native function that Lua calls runs its body
// through Lua::protect (a plug-in's entry does so through
// LuaHelpers<T>::method_multiplex below). protect catches standard exceptions
// (GeneralException is one, its message what()), pushes the message, lets the
// catch block end, and only then calls lua_error. By that time no C++ object
// of the call is alive, so every destructor has run.
//
// Why so roundabout: lua_error leaves the native frame in a way that differs
// between builds. On x86-64 and i386 Linux LuaJIT unwinds with the C++ unwinder
// and runs destructors; on 32-bit Windows it skips them. And a C++ exception
// that escapes into LuaJIT becomes the anonymous error "C++ exception" on Linux
// and aborts the process on Windows. Throwing inside, raising outside is the
// one form that behaves the same everywhere. So an exception thrown by a
// stream in the middle of a fill reaches the script as an error with the
// stream's own text, and the pixels stored before it stay stored.
//
// Two rules follow for code in this framework and its plug-ins:
// - Errors that LuaJIT raises itself (a metamethod of a table, run by
//   gettable, say) are not exceptions; they pass straight through. Hold no
//   object with a destructor across a call that may raise one.
// - Never write catch (...): on Linux it would also catch LuaJIT's own errors,
//   which are foreign exceptions there.
//
// The failure loops of tests/stress repeat every kind of failing call many
// times and check that memory stays flat under this scheme.
#pragma once

#include <exception>
#include <typeinfo>

#include <lua.hpp>

#include "Base.h"
#include "GeneralException.h"
#include "String.h"

// Kinds of script value an argument slot accepts; one bit each.
enum Lua_types_t {
    BLUA_OBJECT = 1,
    BLUA_TABLE = 2,
    BLUA_BOOLEAN = 4,
    BLUA_NUMBER = 8,
    BLUA_STRING = 16,
    BLUA_FUNCTION = 32,
    BLUA_NIL = 64,
    BLUA_USERDATA = 128,
    BLUA_ANY = 255,
};

enum { MAX_TYPE = 32 };

// One script function of a bound class; number -1 ends a table of them.
struct lua_functypes_t {
    int number;
    const char* name;
    int minargs, maxargs;
    int argtypes[MAX_TYPE];
};

class VORMET_API Lua : public Base {
  public:
    ~Lua() override;

    // The wrapper of a state (creating one for a coroutine); never null.
    static Lua* find(lua_State* state);

    void push(const char* text, int length = -1);
    // Pops the key, pushes the value under it in the table at index i.
    void gettable(int i = -2, bool raw = false);
    // Stores a native function under name in the table at absolute index i.
    void declarefunc(const String& name, lua_CFunction function, int i = LUA_GLOBALSINDEX);

    // Raises a script error carrying message; never returns.
    [[noreturn]] void error(const String& message);

    // Runs body and turns any exception it throws (the framework's are standard
    // exceptions) into a Lua error raised after the catch (see the top of this file).
    template <class Body> static int protect(lua_State* state, Body&& body);

    bool isnil(int i) { return lua_type(L, i) == LUA_TNIL; }
    bool isboolean(int i) { return lua_type(L, i) == LUA_TBOOLEAN; }
    bool islightuserdata(int i) { return lua_type(L, i) == LUA_TLIGHTUSERDATA; }
    bool istable(int i) { return lua_type(L, i) == LUA_TTABLE; }
    bool isfunction(int i) { return lua_type(L, i) == LUA_TFUNCTION; }
    bool isnumber(int i) { return lua_isnumber(L, i) != 0; }
    bool isstring(int i) { return lua_isstring(L, i) != 0; }
    bool isuserdata(int i) { return lua_isuserdata(L, i) != 0; }
    int gettop() { return lua_gettop(L); }
    void pop(int n = 1) { lua_settop(L, ~n); }
    lua_Number tonumber(int i) { return lua_tonumber(L, i); }
    lua_State* getstate() { return L; }

    // The host object of class T behind the script value at index n, or a script error.
    template <class T> T* recast(int n = 1);

    lua_State* L;

    VORMET_LUA_HOST_MEMBERS
};

// Script objects: tables whose field __obj holds a userdata standing for a Base.
class VORMET_API LuaObject : public Base {
  public:
    // The object behind the script value at index i, or null for any other value.
    static Base* getme(Lua* L, int i);

    VORMET_LUAOBJECT_HOST_MEMBERS
};

template <class Body> int Lua::protect(lua_State* state, Body&& body) {
    int results = 0;
    bool failed = false;
    try {
        results = body();
    } catch (const std::exception& e) {
        lua_pushstring(state, e.what());
        failed = true;
    }
    if (failed) return lua_error(state);
    return results;
}

template <class T> T* Lua::recast(int n) {
    Base* b = LuaObject::getme(this, n);
    if (!b) error(String("Base object required; got null."));
    T* r = dynamic_cast<T*>(b);
    if (!r)
        error(String("Object not compatible; expecting ") + String(typeid(T*).name()) +
              String(" but got *") + String(typeid(*b).name()) + String(" instead."));
    return r;
}

// Argument validation and dispatch for the script functions of a bound class T.
template <class T> class LuaHelpers : public Base {
  public:
    typedef int (*proceed_t)(Lua* L, int n, T* obj, int caller);
    typedef int (*proceed_static_t)(Lua* L, int n, int caller);

    static int method_multiplex(int caller, lua_State* __L, proceed_t proceed,
                                proceed_static_t proceed_static, lua_functypes_t* tab,
                                bool method) {
        return Lua::protect(__L, [&]() -> int {
            return dispatch(caller, __L, proceed, proceed_static, tab, method);
        });
    }

  private:
    static int dispatch(int caller, lua_State* __L, proceed_t proceed,
                        proceed_static_t proceed_static, lua_functypes_t* tab, bool method) {
        Lua* L = Lua::find(__L);
        const int add = method ? 1 : 0;
        const int n = L->gettop() - add;
        T* obj = nullptr;
        bool invalid = false;
        const lua_functypes_t& f = tab[caller];

        // A method needs a self of the bound class; anything else fails like a bad argument.
        if (method) {
            obj = dynamic_cast<T*>(LuaObject::getme(L, 1));
            if (!obj) invalid = true;
        }

        if (n < f.minargs || n > f.maxargs) invalid = true;

        for (int i = 0; i < f.maxargs && !invalid; i++) {
            if (i + 1 > n) continue;
            bool arg_valid = false;
            for (int j = 0; j < 8 && !arg_valid; j++) {
                const int mask = 1 << j;
                if (f.argtypes[i] & mask) arg_valid = fits(L, mask, i + 1 + add);
            }
            invalid = !arg_valid;
        }

        if (invalid) {
            if (method)
                L->error(String("Invalid arguments to method `") + String(typeid(T).name()) +
                         String("::") + String(f.name) + String("'"));
            L->error(String("Invalid arguments to function `") + String(typeid(T).name()) +
                     String(" ") + String(f.name) + String("'"));
        }

        return method ? proceed(L, n, obj, caller) : proceed_static(L, n, caller);
    }

    // Whether the value at stack index s is of the one kind mask names.
    static bool fits(Lua* L, int mask, int s) {
        switch (mask) {
        case BLUA_OBJECT:
            if (L->istable(s)) {
                L->push("__obj");
                L->gettable(s, false);
                const bool fit = L->isuserdata(-1);
                L->pop(1);
                return fit;
            }
            return L->isnil(s);
        case BLUA_TABLE: return L->istable(s);
        case BLUA_BOOLEAN: return L->isboolean(s);
        case BLUA_NUMBER: return L->isnumber(s);
        case BLUA_STRING: return L->isstring(s);
        case BLUA_FUNCTION: return L->isfunction(s);
        case BLUA_NIL: return L->isnil(s);
        case BLUA_USERDATA: return L->isuserdata(s) || L->islightuserdata(s);
        }
        return false;
    }
};
