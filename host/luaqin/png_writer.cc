// PNG output: each picture in its smallest exact form, rows filtered and
// deflated by zlib in several threads at once.
//
// The deflate stream is cut at row boundaries into segments. Each segment is
// compressed on its own, primed with the 32 KiB before it, so matches reach
// back across the cut as in one stream, and ends in a sync flush (the last
// one in the final block); the pieces concatenated are one zlib stream.

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include <zlib.h>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <system_error>
#  include <thread>
#endif

#include "luaqin.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// What a picture is written as.
struct PngForm {
    int colour_type;  // 0 grey, 2 RGB, 4 grey + alpha, 6 RGBA
    int bit_depth;    // 1, 2, 4 or 8
    int channels;     // samples per pixel
};

enum { kGrey = 0, kRgb = 2, kGreyAlpha = 4, kRgba = 6 };
// zlib's level 7 searching longer after a match (lazy 64, nice 258 instead of
// 32 and 128), with the strategy for filtered data: on Debian's artwork it
// writes smaller files than Pillow's level 6 everywhere, at level 7's speed.
const int kLevel = 7, kGoodLength = 8, kMaxLazy = 64, kNiceLength = 258, kMaxChain = 256;
const size_t kWindow = 32768;          // deflate's reach back
const size_t kSegmentBytes = 1 << 20;  // filtered bytes per segment, about
const int kMaxThreads = 16;

const unsigned char* plane(const imImage* image, int i) { return static_cast<const unsigned char*>(image->data[i]); }

// The smallest grey depth whose levels hold every value marked in seen.
int grey_depth(const bool seen[256]) {
    for (int bits : {1, 2, 4}) {
        const int step = 255 / ((1 << bits) - 1);
        bool fits = true;
        for (int v = 0; v < 256 && fits; v++) fits = !seen[v] || v % step == 0;
        if (fits) return bits;
    }
    return 8;
}

PngForm choose_form(const imImage* image, bool force_rgb) {
    const bool alpha = image->has_alpha != 0;
    const size_t n = static_cast<size_t>(image->plane_size);
    bool grey = image->color_space != IM_RGB;
    if (!grey && !force_rgb)
        grey = memcmp(plane(image, 0), plane(image, 1), n) == 0 && memcmp(plane(image, 0), plane(image, 2), n) == 0;
    if (force_rgb || !grey) return alpha ? PngForm{kRgba, 8, 4} : PngForm{kRgb, 8, 3};
    if (alpha) return PngForm{kGreyAlpha, 8, 2};
    bool seen[256] = {false};
    for (const unsigned char *p = plane(image, 0), *end = p + n; p != end; ++p) seen[*p] = true;
    return PngForm{kGrey, grey_depth(seen), 1};
}

// Picture row y (0 the top) in PNG's sample layout: plane row height - 1 - y.
void build_row(const imImage* image, const PngForm& form, int y, unsigned char* out) {
    const size_t start = static_cast<size_t>(image->height - 1 - y) * image->width;
    const int width = image->width;
    if (form.bit_depth < 8) {
        const unsigned char* grey = plane(image, 0) + start;
        const int bits = form.bit_depth;
        const size_t per_byte = static_cast<size_t>(8 / bits), samples = static_cast<size_t>(width);
        // Level k of a depth is k * 255 / (2^bits - 1), which shifted right by 8 - bits gives k back.
        for (size_t x = 0; x < samples; x += per_byte) {
            unsigned byte = 0;
            for (size_t k = 0; k < per_byte; k++) {
                const unsigned level = x + k < samples ? grey[x + k] >> (8 - bits) : 0;
                byte |= level << (8 - bits * static_cast<int>(k + 1));
            }
            *out++ = static_cast<unsigned char>(byte);
        }
        return;
    }
    // Colour planes first, alpha (always the image's last plane) last. A GRAY
    // or MAP image has one colour plane, which gives all three of RGB.
    const unsigned char* source[4];
    const int colours = form.channels - (form.colour_type == kGreyAlpha || form.colour_type == kRgba ? 1 : 0);
    for (int c = 0; c < colours; c++) source[c] = plane(image, image->color_space == IM_RGB ? c : 0) + start;
    if (colours < form.channels) source[colours] = plane(image, image->depth - 1) + start;
    if (form.channels == 1) {
        memcpy(out, source[0], static_cast<size_t>(width));
        return;
    }
    for (int x = 0; x < width; x++)
        for (int c = 0; c < form.channels; c++) *out++ = source[c][x];
}

// Paeth's predictor, written without branches so that the loops vectorize.
inline int paeth(int a, int b, int c) {
    const int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

inline unsigned magnitude(int filtered) { return static_cast<unsigned>(abs(static_cast<signed char>(filtered))); }

enum Filter { kNone, kSub, kUp, kAverage, kPaeth };

// The filter for a row: of none, sub, up and Paeth, the one whose bytes, read
// as signed, sum smallest in magnitude (the rule of libpng and Pillow).
// Average is left out, as Pillow never picks it: with it, two of Debian's 42
// grub pictures came out larger than Pillow's files, without it none. Sums
// wrap only on rows of over 33 MB, which then merely get a poorer filter.
Filter choose_filter(const unsigned char* row, const unsigned char* above, size_t n, size_t bpp) {
    unsigned none = 0, sub = 0, up = 0, pae = 0;
    for (size_t i = 0; i < n; i++) {
        none += magnitude(row[i]);
        up += magnitude(row[i] - above[i]);
    }
    for (size_t i = 0; i < bpp; i++) {
        sub += magnitude(row[i]);
        pae += magnitude(row[i] - above[i]);
    }
    for (size_t i = bpp; i < n; i++) {
        sub += magnitude(row[i] - row[i - bpp]);
        pae += magnitude(row[i] - paeth(row[i - bpp], above[i], above[i - bpp]));
    }
    Filter best = kNone;
    unsigned best_sum = none;
    if (sub < best_sum) best = kSub, best_sum = sub;
    if (up < best_sum) best = kUp, best_sum = up;
    if (pae < best_sum) best = kPaeth;
    return best;
}

void apply_filter(Filter f, const unsigned char* row, const unsigned char* above, size_t n, size_t bpp,
                  unsigned char* out) {
    switch (f) {
    case kUp:
        for (size_t i = 0; i < n; i++) out[i] = static_cast<unsigned char>(row[i] - above[i]);
        return;
    case kSub:
        memcpy(out, row, bpp);
        for (size_t i = bpp; i < n; i++) out[i] = static_cast<unsigned char>(row[i] - row[i - bpp]);
        return;
    case kPaeth:
        for (size_t i = 0; i < bpp; i++) out[i] = static_cast<unsigned char>(row[i] - above[i]);
        for (size_t i = bpp; i < n; i++)
            out[i] = static_cast<unsigned char>(row[i] - paeth(row[i - bpp], above[i], above[i - bpp]));
        return;
    default: memcpy(out, row, n); return;
    }
}

// Runs task(0) ... task(count - 1) on up to kMaxThreads threads; false when
// a task ran out of memory.
bool run_parallel(int count, const std::function<void(int)>& task) {
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (int i; (i = next++) < count;) {
            try {
                task(i);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        }
    };
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const int cores = static_cast<int>(info.dwNumberOfProcessors);
#else
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
#endif
    const int helpers = std::min({count, cores, kMaxThreads}) - 1;
#if defined(_WIN32)
    struct Trampoline {
        static DWORD WINAPI run(void* w) {
            (*static_cast<decltype(work)*>(w))();
            return 0;
        }
    };
    std::vector<HANDLE> threads;
    for (int t = 0; t < helpers; t++) {
        HANDLE h = CreateThread(nullptr, 0, Trampoline::run, &work, 0, nullptr);
        if (h) threads.push_back(h);
    }
    work();
    for (HANDLE h : threads) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
#else
    std::vector<std::thread> threads;
    for (int t = 0; t < helpers; t++) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads: this one does the rest
        }
    }
    work();
    for (std::thread& t : threads) t.join();
#endif
    return !failed;
}

struct Segment {
    int first_row, end_row;
    Bytes deflated;
    uLong adler;
};

// Filtered rows of the picture (a filter byte, then the row), one block per
// segment. Rows of 1, 2 and 4 bits go unfiltered, as in libpng: the filters
// work on bytes, not on the pixels packed in them, and on Debian's artwork
// such rows deflated up to 18 % smaller unfiltered, and never larger.
bool filter_rows(const imImage* image, const PngForm& form, size_t row_bytes, std::vector<Segment>& segments,
                 unsigned char* filtered) {
    const size_t line = row_bytes + 1;
    const size_t bpp = std::max(1, form.channels * form.bit_depth / 8);
    return run_parallel(static_cast<int>(segments.size()), [&](int s) {
        Bytes scratch(row_bytes * 2);
        unsigned char* above = scratch.data();
        unsigned char* row = above + row_bytes;
        const int first = segments[s].first_row;
        if (first > 0) build_row(image, form, first - 1, above);
        else memset(above, 0, row_bytes);
        for (int y = first; y < segments[s].end_row; y++) {
            build_row(image, form, y, row);
            unsigned char* out = filtered + line * y;
            const Filter f = form.bit_depth < 8 ? kNone : choose_filter(row, above, row_bytes, bpp);
            out[0] = static_cast<unsigned char>(f);
            apply_filter(f, row, above, row_bytes, bpp, out + 1);
            std::swap(above, row);
        }
    });
}

bool deflate_segments(const unsigned char* filtered, size_t line, std::vector<Segment>& segments) {
    return run_parallel(static_cast<int>(segments.size()), [&](int s) {
        Segment& seg = segments[s];
        const size_t begin = line * seg.first_row, end = line * seg.end_row;
        const bool last = s + 1 == static_cast<int>(segments.size());
        // Room first: nothing may throw while the stream holds zlib's memory.
        seg.deflated.resize(deflateBound(nullptr, static_cast<uLong>(end - begin)) + 64);
        z_stream z;
        memset(&z, 0, sizeof z);
        if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) throw std::bad_alloc();
        deflateTune(&z, kGoodLength, kMaxLazy, kNiceLength, kMaxChain);
        const size_t dictionary = std::min(begin, kWindow);
        if (dictionary) deflateSetDictionary(&z, filtered + begin - dictionary, static_cast<uInt>(dictionary));
        z.next_in = const_cast<Bytef*>(filtered + begin);
        z.avail_in = static_cast<uInt>(end - begin);
        z.next_out = seg.deflated.data();
        z.avail_out = static_cast<uInt>(seg.deflated.size());
        const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        seg.deflated.resize(seg.deflated.size() - z.avail_out);
        deflateEnd(&z);
        // zlib's bound holds for Z_FINISH only: a sync flush that ran out of room
        // returns Z_OK with input left, which would cut the picture short.
        if (status != (last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) throw std::bad_alloc();
        seg.adler = adler32(1, filtered + begin, static_cast<uInt>(end - begin));
    });
}

void put_u32(Bytes& out, uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    out.insert(out.end(), b, b + 4);
}

// A chunk whose data the caller has appended after the 8 bytes of length and type.
void close_chunk(Bytes& out, size_t start) {
    const size_t length = out.size() - start - 8;
    for (int i = 0; i < 4; i++) out[start + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
    put_u32(out, static_cast<uint32_t>(crc32(0, out.data() + start + 4, static_cast<uInt>(length + 4))));
}

size_t open_chunk(Bytes& out, const char type[5]) {
    const size_t start = out.size();
    put_u32(out, 0);
    out.insert(out.end(), type, type + 4);
    return start;
}

// Bytes of one row of samples. Counted in samples, not bits: the bits of a
// wide row pass 32 bits in the 32-bit builds.
size_t row_size(int width, const PngForm& form) {
    const size_t samples = static_cast<size_t>(width);
    if (form.bit_depth == 8) return samples * static_cast<size_t>(form.channels);
    const size_t per_byte = static_cast<size_t>(8 / form.bit_depth);
    return samples / per_byte + (samples % per_byte != 0 ? 1 : 0);
}

bool encode(const imImage* image, bool force_rgb, Bytes& png) {
    const PngForm form = choose_form(image, force_rgb);
    const size_t row_bytes = row_size(image->width, form);
    const size_t line = row_bytes + 1;
    if (line > SIZE_MAX / static_cast<size_t>(image->height)) return false;  // more than memory holds
    const int rows_per_segment = static_cast<int>(std::max<size_t>(1, kSegmentBytes / line));
    std::vector<Segment> segments;
    for (int y = 0, end; y < image->height; y = end) {
        end = image->height - y > rows_per_segment ? y + rows_per_segment : image->height;
        segments.push_back(Segment{y, end, Bytes(), 1});
    }

    std::unique_ptr<unsigned char[]> filtered(new unsigned char[line * image->height]);
    if (!filter_rows(image, form, row_bytes, segments, filtered.get())) return false;
    if (!deflate_segments(filtered.get(), line, segments)) return false;
    filtered.reset();

    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png.assign(signature, signature + 8);
    size_t chunk = open_chunk(png, "IHDR");
    put_u32(png, static_cast<uint32_t>(image->width));
    put_u32(png, static_cast<uint32_t>(image->height));
    const unsigned char ihdr_rest[5] = {static_cast<unsigned char>(form.bit_depth),
                                        static_cast<unsigned char>(form.colour_type), 0, 0, 0};
    png.insert(png.end(), ihdr_rest, ihdr_rest + 5);
    close_chunk(png, chunk);

    // One IDAT chunk per segment keeps every chunk well under PNG's 2^31 limit.
    uLong adler = 1;
    for (size_t s = 0; s < segments.size(); s++) {
        const Segment& seg = segments[s];
        adler = adler32_combine(adler, seg.adler, static_cast<z_off_t>(line * (seg.end_row - seg.first_row)));
        chunk = open_chunk(png, "IDAT");
        if (s == 0) {
            png.push_back(0x78);  // deflate, 32 KiB window
            png.push_back(0x9c);  // default level; header check bits
        }
        png.insert(png.end(), seg.deflated.begin(), seg.deflated.end());
        if (s + 1 == segments.size()) put_u32(png, static_cast<uint32_t>(adler));
        close_chunk(png, chunk);
        Bytes().swap(segments[s].deflated);
    }
    close_chunk(png, open_chunk(png, "IEND"));
    return true;
}

bool writable(const imImage* image) {
    const bool grey = image->color_space == IM_GRAY || image->color_space == IM_MAP;
    return image->data_type == IM_BYTE && (grey || image->color_space == IM_RGB);
}

int write_file(const char* path, const Bytes& png) {
    FILE* f = fopen(path, "wb");
    if (!f) return errno ? errno : EIO;
    struct stat st;
    const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    int error = 0;
    if (fwrite(png.data(), 1, png.size(), f) != png.size() || fflush(f) != 0) error = errno ? errno : EIO;
    if (fclose(f) != 0 && !error) error = errno ? errno : EIO;
    // A half-written file is worse than none; a device or pipe is not ours to remove.
    if (error && regular) remove(path);
    return error;
}

}  // namespace

unsigned char* imImageEncodePNG(const imImage* image, int flags, size_t* size) {
    if (!writable(image)) return nullptr;
    try {
        Bytes png;
        if (!encode(image, (flags & IM_PNG_RGB) != 0, png)) return nullptr;
        unsigned char* out = static_cast<unsigned char*>(malloc(png.size()));
        if (!out) return nullptr;
        memcpy(out, png.data(), png.size());
        *size = png.size();
        return out;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int imImageSavePNG(const imImage* image, const char* path, int flags) {
    if (!writable(image)) return EINVAL;
    try {
        Bytes png;
        if (!encode(image, (flags & IM_PNG_RGB) != 0, png)) return ENOMEM;
        errno = 0;
        return write_file(path, png);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}
