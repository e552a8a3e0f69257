// SPDX-License-Identifier: MIT
// Test harness: a real host Lua state with the plug-in registered, a stream
// that logs its calls, and helpers that drive imageFromHandle from C++.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <im/imlua.h>
#include <vormet/Lua.h>

#include "luaqin.h"
#include "streams.h"

// The plug-in's exports; the test links the plug-in library directly.
extern "C" void init_plugin(Lua* L);
extern "C" void luakor_init(Lua* L);
extern "C" lua_functypes_t Tesmo_functions[];
// The plug-in's entry and dispatcher class, as the plug-in declares it.
class sLua_Tesmo {
  public:
    static int function_TESMO_IMAGEFROMHANDLE(lua_State* L);
    static int Tesmo_proceed_statics(Lua* L, int n, int caller);
};

using Bytes = std::vector<uint8_t>;

// A stream over a byte vector that logs each call: 'T' tell, 'S' GetSize,
// 'R' read. With fail_after >= 0, the read after that many bytes throws.
class CountingHandle : public Handle {
  public:
    explicit CountingHandle(Bytes bytes, off_t position = 0, int fail_after = -1);

    size_t read(void* buffer, size_t count) override;
    off_t tell() const override;
    String GetName() const override;
    int32_t GetSize() const override;

    const std::string& log() const { return log_; }
    static std::string failure_message(int bytes_read);

  private:
    Bytes bytes_;
    off_t position_;
    int fail_after_;
    int reads_ = 0;
    mutable std::string log_;
};

// The kinds of stream a fill can read: the host's streams over memory and
// over a file, and a stream of the test's own that the plug-in knows only as
// a Handle.
enum class StreamKind { kMemory, kFile, kGeneric };
const StreamKind kStreamKinds[] = {StreamKind::kMemory, StreamKind::kFile, StreamKind::kGeneric};
const char* stream_kind_name(StreamKind kind);
void PrintTo(StreamKind kind, std::ostream* os);

// A path in the temporary folder that no other test process uses: test
// programs run side by side, one per test, and several builds at once.
std::string unique_temp_path(const std::string& name);

// Files that live as long as the object, removed when it goes.
class TempFiles {
  public:
    TempFiles() = default;
    ~TempFiles();
    // A new file holding bytes; returns its path.
    std::string write(const Bytes& bytes);
    // Replaces the bytes of a file made here, even while a stream has it open.
    void rewrite(const std::string& path, const Bytes& bytes);
    // Removes the files made so far; their streams must be gone.
    void clear();

  private:
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;
    std::vector<std::string> paths_;
};

// What a protected call into Lua gave back.
struct CallResult {
    bool ok;
    std::string message;  // the error message when !ok
};

// A Lua state set up as the runner sets it up: standard libraries, the host's
// stream constructors, the im module and the table tesmop.cppmodule. The
// plug-in is not registered.
class HostState : public ::testing::Test {
  protected:
    void SetUp() override;

    // Runs a chunk; a Lua error fails the test.
    void run(const std::string& chunk);
    // Calls the function lying below the nargs values on top of the stack.
    CallResult pcall(int nargs, int nresults = 0);
    // Pushes a script object for obj; the Lua state owns it from now on.
    template <class T> T* push_object(T* obj) {
        LuaObject::pushme(&lua, obj);
        return obj;
    }
    // An RGB byte image whose planes all hold marker, pushed as an image userdata.
    imImage* push_image(int width, int height, uint8_t marker = 0xAA);
    // A configuration table: h, when given, and the numeric entries.
    void push_config(Handle* h, std::initializer_list<std::pair<const char*, double>> numbers);
    // Pops the top value into a global.
    void set_global(const char* name);
    // A stream of the kind over bytes, at position; the caller hands it to
    // the Lua state (push_config, push_object), which deletes it.
    Handle* make_stream(StreamKind kind, const Bytes& bytes, off_t position = 0);

    TempFiles files;  // declared before lua: removed once the state has closed them
    Lua lua;
};

// The same state with the plug-in registered through init_plugin.
class PluginState : public HostState {
  protected:
    void SetUp() override;

    // Calls tesmop.cppmodule.imageFromHandle(config, image) with the values at
    // the two absolute (positive) stack indices, which stay where they are.
    CallResult fill(int config_index, int image_index);
};

// Names parameterised rows after their name field.
struct RowName {
    template <class Row> std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return info.param.name;
    }
};

// A plane's bytes.
Bytes plane(const imImage* image, int index);
// count copies of value.
Bytes repeat(size_t count, uint8_t value);
