// SPDX-License-Identifier: MIT
// libFuzzer target: random sequences of seek, read, readU8 and tell on a
// FileHandle, checked at every step against a plain model over the same
// bytes; the file's size is drawn near multiples of the stream's buffer so
// that reads and seeks cross its edges. A difference aborts the process.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <vormet/GeneralException.h>
#include "streams.h"

namespace {

// Each input writes one patterned file, opens it through a FileHandle and keeps two things as the
// model: the bytes written and a position. A loop then draws operations until the input runs out,
// predicts each result from those two, and moves the position only as the operation should. The
// file must be complete on disk before the handle opens it.
const size_t kBuffer = 64 * 1024;  // the stream's buffer

// Never returning matters to the callers, which index bytes right after a check that would
// otherwise have failed.
[[noreturn]] void differs(const char* what, size_t step, long long got, long long expected) {
    fprintf(stderr, "file stream differs from the reference model at step %zu: %s %lld, expected %lld\n", step,
            what, got, expected);
    abort();
}

const std::string& file_path() {
    // The process id keeps fuzzers running side by side in one directory from overwriting each
    // other's file; every input in a process reuses the name.
    static const std::string path = "file-handle-fuzz-" + std::to_string(getpid()) + ".raw";
    return path;
}

std::vector<unsigned char> write_file(size_t size, uint8_t seed) {
    std::vector<unsigned char> bytes(size);
    // The i >> 8 term makes neighbouring 256-byte blocks differ: i * 13 alone is 0 modulo 256 at
    // both i = 0 and i = 256, while the sum gives seed and seed + 1.
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<unsigned char>(i * 13 + (i >> 8) + seed);
    FILE* file = fopen(file_path().c_str(), "wb");
    if (!file || (size && fwrite(bytes.data(), 1, size, file) != size)) abort();
    fclose(file);
    return bytes;
}

// A length or position near an edge of the buffer, or anywhere below limit.
size_t near_edge(FuzzedDataProvider& in, size_t limit) {
    if (in.ConsumeBool()) return in.ConsumeIntegralInRange<size_t>(0, limit);
    // This branch ignores limit: it yields up to 3 either side of an edge, at most 196611, so a
    // seek can land far past the end of a small file.
    const size_t edge = kBuffer * in.ConsumeIntegralInRange<size_t>(0, 3);
    const size_t value = edge + in.ConsumeIntegralInRange<size_t>(0, 6);
    return value >= 3 ? value - 3 : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::vector<unsigned char> bytes = write_file(near_edge(in, 3 * kBuffer + 10), in.ConsumeIntegral<uint8_t>());
    FileHandle h(String(file_path().c_str()));
    size_t position = 0;
    std::vector<unsigned char> got;
    for (size_t step = 0; in.remaining_bytes() > 0; step++) {
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            position = near_edge(in, bytes.size() + 10);
            h.seek(static_cast<off_t>(position));
            break;
        case 1: {
            const size_t count = near_edge(in, 2 * kBuffer);
            got.resize(count);
            const size_t n = h.read(got.data(), count);
            // Testing the position first keeps the unsigned subtraction from wrapping past the
            // end. With 65540 bytes, position 65534 and count 10, 6 are expected.
            const size_t expected = position < bytes.size() ? std::min(count, bytes.size() - position) : 0;
            if (n != expected) differs("read length", step, static_cast<long long>(n), static_cast<long long>(expected));
            for (size_t i = 0; i < n; i++)
                if (got[i] != bytes[position + i])
                    differs("read byte", step, got[i], bytes[position + i]);
            position += n;
            break;
        }
        case 2:
            try {
                const unsigned char byte = h.readU8();
                if (position >= bytes.size()) differs("readU8 past the end gave", step, byte, -1);
                if (byte != bytes[position]) differs("readU8", step, byte, bytes[position]);
                position++;
            } catch (const GeneralException& e) {
                // A throw is accepted only at or past the end, and position stays put, so the tell
                // check below also requires a failed read not to move the stream.
                if (position < bytes.size()) differs("readU8 threw before the end", step, 0, bytes[position]);
                if (std::string(e.what()) != "Short read on " + file_path())
                    differs("readU8 message", step, 0, 0);
            }
            break;
        case 3:
            if (h.GetSize() != static_cast<int32_t>(bytes.size()))
                differs("size", step, h.GetSize(), static_cast<long long>(bytes.size()));
            break;
        }
        if (h.tell() != static_cast<off_t>(position))
            differs("position", step, static_cast<long long>(h.tell()), static_cast<long long>(position));
    }
    return 0;
}
