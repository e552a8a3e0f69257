// SPDX-License-Identifier: MIT
// The PNG encoder's pieces, for writers that produce a picture in segments of
// rows: the whole-image writer (img:Save, img:EncodePNG) and raw2png's banded
// engine. A picture's rows are "lines": a filter byte (0) and the row's bytes
// in the PNG's sample layout, top row first. Each segment of lines is
// deflated in more than one way (a candidate each); the smallest is kept.
// Pieces deflated with a dictionary of the 32 KiB before them, each ending in
// a sync flush (the last one in the final block), laid end to end make one
// zlib stream.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <im/im_image.h>

namespace png {

typedef std::vector<unsigned char> Bytes;

enum ColourType { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

// A colour as one word: red in the low byte, then green, blue and alpha.
inline uint32_t colour_word(unsigned red, unsigned green, unsigned blue, unsigned alpha) {
    return red | green << 8 | blue << 16 | alpha << 24;
}

// The colours of a palette picture in the order given, those with some
// transparency first (so that its tRNS chunk holds only them).
class LUAQIN_API Palette {
  public:
    explicit Palette(std::vector<uint32_t> colours);
    const std::vector<uint32_t>& colours() const { return colours_; }
    size_t transparent() const { return transparent_; }
    // The index of a colour the palette holds.
    unsigned char index_of(uint32_t colour) const;

  private:
    std::vector<uint32_t> colours_;
    size_t transparent_ = 0;
    uint32_t slot_colour_[1024];
    unsigned char slot_index_[1024];
    bool slot_used_[1024] = {};
};

// What a picture is written as.
struct Form {
    int colour_type;  // a ColourType
    int bit_depth;    // 1, 2, 4 or 8; 16 for 16-bit grey
    int channels;     // samples per pixel
    std::shared_ptr<const Palette> palette = nullptr;  // of kPalette forms; read-only once made
    bool operator==(const Form& o) const {
        return colour_type == o.colour_type && bit_depth == o.bit_depth &&
               (colour_type != kPalette || palette->colours() == o.palette->colours());
    }
    bool operator!=(const Form& o) const { return !(*this == o); }
};

LUAQIN_API Form grey_form(int bit_depth);
LUAQIN_API Form colour_form(bool alpha);
LUAQIN_API Form grey_alpha_form();

// What a picture's samples hold, gathered row by row, to find its smallest exact form.
struct LUAQIN_API Samples {
    bool colour = false;    // some pixel's red, green and blue differ
    bool seen[256] = {};    // grey levels of the rows without colour or alpha
    uint64_t seen_pixels[256] = {};
    // Colours (colour_word) of the other rows and their pixels, while no more than 256.
    bool many_colours = false;
    int colour_count = 0;
    uint32_t slot_colour[512];
    uint64_t slot_pixels[512];
    bool slot_used[512] = {};
    LUAQIN_API void merge(const Samples& o);
    LUAQIN_API void add_colour(uint32_t colour, uint64_t pixels);
};

// The smallest form that holds the samples exactly: RGB (RGBA) when
// always_colour; for colour or alpha, a palette of up to 256 colours, else
// RGB (RGBA) or grey + alpha; for grey, grey at the fewest bits whose levels
// (k * 255 / (2^bits - 1)) hold every level seen, or a palette of the levels
// where that takes fewer bits.
LUAQIN_API Form smallest_form(const Samples& s, bool alpha, bool always_colour);

// Bytes of one row of samples, without the filter byte; counted in samples,
// not bits: the bits of a wide row pass 32 bits in the 32-bit builds.
LUAQIN_API size_t row_size(uint64_t width, const Form& form);

// One row of 8-bit samples, each channel its own array (alpha null without),
// packed into the form's layout at out. Grey forms read red alone.
LUAQIN_API void pack_row(const Form& form, size_t width, const unsigned char* red, const unsigned char* green,
                         const unsigned char* blue, const unsigned char* alpha, unsigned char* out);
// The reverse for every form but the palette's: red, green and blue (all
// three the grey for grey forms) and alpha where the form has it.
LUAQIN_API void unpack_row(const Form& form, size_t width, const unsigned char* in, unsigned char* red,
                           unsigned char* green, unsigned char* blue, unsigned char* alpha);
// Adds a row of samples to s (alpha null without).
LUAQIN_API void gather(Samples& s, size_t width, const unsigned char* red, const unsigned char* green,
                       const unsigned char* blue, const unsigned char* alpha);

// A run of lines in memory. above is the unfiltered row (no filter byte)
// just above the first line in the picture, or null at the picture's top.
struct Lines {
    const unsigned char* data = nullptr;
    size_t line = 0;  // bytes of a line: the filter byte and the row
    size_t rows = 0;
    const unsigned char* above = nullptr;
};

// A deflate stream kept by one thread from one segment (or sample) to the
// next, so that zlib's memory, about 400 KiB, is taken and cleared once, not
// for every way of every segment. Used by one thread at a time.
class LUAQIN_API DeflateState {
  public:
    DeflateState();
    ~DeflateState();
    struct Stream;
    std::unique_ptr<Stream> stream;

  private:
    DeflateState(const DeflateState&) = delete;
    DeflateState& operator=(const DeflateState&) = delete;
};

// Pictures of at most this many bytes of lines try every way (ways_to_try).
const uint64_t kSmallPicture = 1 << 20;

// How hard to look for a smaller file: kFast deflates each segment one quick
// way, kDefault tries the ways that win on real pictures, kBest searches longest.
enum class Level { kFast, kDefault, kBest };

// The ways of deflating a segment that are tried: kDefault's five, kFast's
// two quick ones (filtered or not, whichever a sample favours), and kBest's
// longest searches on filtered rows.
enum {
    kAdaptive = 0,
    kUnfiltered = 1,
    kLibpngRule = 2,
    kPillowLevel = 3,
    kMagickLevel = 4,
    kQuickFiltered = 5,
    kQuickUnfiltered = 6,
    kDeepFiltered = 7,
    kDeepLibpngRule = 8,
    kCandidates = 9
};
LUAQIN_API const char* candidate_name(int candidate);

// The ways worth deflating a segment in, a bit (1 << candidate) each, found
// cheaply before any is deflated: libpng's rule only where it filters some
// row otherwise than Pillow's (and, in a picture of over 1 MiB of lines,
// where a sample deflates no larger by it), and filtered or unfiltered rows alone where a
// fast deflate of a sample of the segment shows one far smaller than the
// other; in a picture of at most 1 MiB of lines (picture_bytes), filtered rows
// deflated with Pillow's and ImageMagick's own settings too. A picture of at
// most 64 KiB of lines is deflated in Pillow's way and unfiltered, and in
// ImageMagick's where libpng's rule filters some row otherwise. Rows of 1 or
// 2 bits are deflated at levels 7 and 6 (tuned, ImageMagick's, Pillow's),
// those of 4 bits at level 9 too, without a sample.
// Throws std::bad_alloc when memory is short. state, when given, lends its stream.
// kFast takes one quick way; kBest the deep search on filtered rows and
// unfiltered rows at level 9 (every way in a small picture).
LUAQIN_API unsigned ways_to_try(const Lines& lines, int bits_per_pixel, uint64_t picture_bytes,
                                DeflateState* state = nullptr, Level level = Level::kDefault);
// The way a segment whose ways are `ways` is likely to keep, for priming the
// segment after it when that one is deflated as candidate: its only way, or
// candidate when it tries that too, else the adaptive one.
LUAQIN_API int likely_way(unsigned ways, int candidate);

// A segment deflated one way.
struct Deflated {
    Bytes bytes;
    uint32_t adler = 1;  // of the bytes deflated (filter bytes included)
    size_t length = 0;   // bytes deflated
};

// Deflates the segment lines as candidate, primed with the last 32 KiB that
// `dictionary` (the segment before, or null for the first) gives when
// deflated as dictionary_candidate; last ends the zlib stream. The segment
// before must have at least 32 KiB and one line beyond them, or be whole
// (its above row given). Returns false with zlib's reason in why; throws
// std::bad_alloc when memory is short. state, when given, lends its stream
// (the bytes are the same as without).
LUAQIN_API bool deflate_segment(const Lines& lines, int candidate, const Lines* dictionary, int dictionary_candidate,
                                bool last, int bits_per_pixel, Deflated& out, std::string& why,
                                DeflateState* state = nullptr);

// zlib's reason when a segment can't be deflated.
struct EncodeFailure {
    std::string why;
};

// Rows of the segments a picture of `height` rows of `line` bytes (filter
// byte included) is cut into: about 1 MiB, and a twelfth of the picture when
// that is smaller (a third for pictures of at most kSmallPicture), never under
// 128 KiB: as for six workers on any machine, so that a picture gives the same
// file everywhere. unit: rows a segment's start must be a multiple of.
LUAQIN_API uint64_t segment_rows(size_t line, uint64_t height, uint64_t unit = 1);
// How many segments of `rows` a picture of `height` takes: a last one of under
// an eighth of `rows` joins the one before (`join`), since each segment costs a
// block of its own and a flush.
LUAQIN_API size_t segment_count(uint64_t rows, uint64_t height, bool join = true);

// One picture's PNG from its segments of lines, as a context that is fed the
// segments and hands back the file's pieces in order. For each segment it
// tries the ways worth trying, each primed with the way the segment above is
// likely to keep, keeps the smallest, and deflates it again against the piece
// that really comes before it where that one kept another way.
//
// One thread drives it (add, next_task, finish, take_piece, holds); the
// tasks it hands out may run on any threads, each once, while it is driven.
// A task writes only its own segment's result and reads the segment above,
// which the context keeps until the task has been finished.
class LUAQIN_API SegmentEncoder {
  public:
    // A way to deflate a segment: primed with the segment above deflated as
    // `dictionary`; redo marks the deflate against the way it really kept.
    struct Task {
        size_t segment = 0;
        int candidate = 0, dictionary = 0;
        bool redo = false;
    };

    SegmentEncoder(uint32_t width, uint32_t height, const Form& form, size_t segments, Level level);
    const Form& form() const { return form_; }
    size_t segments() const { return segments_.size(); }

    // On any thread: the ways worth trying for a segment's lines (their row
    // above is not looked at, so that they are known before it is).
    unsigned ways(const Lines& lines, DeflateState* state) const;
    // Segment s's lines, which must stay as they are until holds(s) is false,
    // and its ways.
    void add(size_t s, const Lines& lines, unsigned ways);
    // On the calling thread, for a picture of one segment: its lines tried
    // every way at once, the smallest kept. Throws like run.
    void encode_alone(const Lines& lines, unsigned ways, DeflateState* state);
    // The next task that may run now; false when there is none yet.
    bool next_task(Task& task);
    // On any thread: deflates the task's way. Throws EncodeFailure, or
    // std::bad_alloc when memory is short.
    void run(const Task& task, DeflateState* state);
    // The task has run.
    void finish(const Task& task);
    // Appends the next piece of the file (the first with the signature and
    // header, the last with the end) to out; false while it is not ready.
    bool take_piece(Bytes& out);
    // Whether segment s's lines may still be read.
    bool holds(size_t s) const;
    bool done() const { return taken_ == segments_.size(); }

  private:
    // A segment's life, in this order; kChosen only while its redo runs.
    enum class Stage { kWaiting, kReady, kTrying, kChosen, kFinal, kTaken };
    struct Segment {
        Stage stage = Stage::kWaiting;
        Lines lines;
        Bytes above;  // the row above its top line, copied as it starts trying
        unsigned ways = 0;
        int primed[kCandidates] = {};
        Deflated tried[kCandidates];
        int pending = 0;  // tasks handed out and not yet finished
        int chosen = -1;
    };
    void advance(Segment& s, Stage to);
    void start_trying(size_t s);
    void choose(size_t s);
    void make_final(size_t s);
    Lines view(size_t s) const;

    uint32_t width_, height_;
    Form form_;
    Level level_;
    int bits_per_pixel_;
    uint64_t picture_bytes_;
    std::vector<Segment> segments_;
    std::vector<Task> tasks_;  // ready to hand out
    size_t taken_ = 0;
    uint32_t adler_ = 1;
};

// The PNG's bytes before its first IDAT: signature and IHDR.
LUAQIN_API void start_png(Bytes& out, uint32_t width, uint32_t height, const Form& form);
// An IDAT chunk holding a deflated piece; the first of a picture carries the
// zlib header, the last one the stream's adler32 (given as total_adler).
LUAQIN_API void add_idat(Bytes& out, const Bytes& piece, bool first, bool last, uint32_t total_adler);
// IEND.
LUAQIN_API void end_png(Bytes& out);
LUAQIN_API uint32_t combine_adler(uint32_t adler, uint32_t next, size_t next_length);

}  // namespace png
