// SPDX-License-Identifier: MIT
// The layout fields (layout.h): the table, the checks, the sizes.

#include "layout.h"

#include "camera.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

namespace tesmo {

namespace {

// Ranges are held as doubles because number_at compares them with Lua numbers. This is the largest
// 32-bit signed int.
const double kIntMax = 2147483647;
// The largest whole number a Lua number holds exactly: offsets past 2 GiB.
const double kExactMax = 9007199254740991.0;

// read_field switches on the kind to decide how a value is checked and stored, and push_fields
// uses its number as an index into kKindNames, so a new kind needs a name at the same position
// there.
enum class Kind {
    kWhole,   // a whole number in [low, high]
    kFlag,    // true or absent
    kDepth,   // one of the depths
    kChoice,  // one of the words in choices, given as --option WORD
    kFlags,   // one of the words in choices, each its own option (--WORD)
    kSize,    // W x H, two whole numbers in [low, high] (keys KEY_width, KEY_height)
    kBytes,   // a string of bytes; on the command line a FILE they are read from
};

// In the order of Kind. Scripts see these words as the "kind" of an entry in tesmo.layout_fields.
const char* const kKindNames[] = {"whole", "flag", "depth", "choice", "flags", "size", "bytes"};

// These predicates are the applies tests of kFields. read_layout runs them after the fields, the
// pixel format and the palette are in the layout, so they may look at values that come from
// another field. Planes hold one bit a pixel, so the bit order within a byte matters to them
// whatever the depth.
bool packed_or_planes(const Layout& l) { return l.packed() || l.planes > 0; }
bool palette_depth(const Layout& l) { return l.bpp <= 8; }
// A grey16 layout passes this test, being 16 bpp; refusal() is what turns --bgr down for it.
bool colour_words(const Layout& l) { return l.bpp >= 16; }
// 24 bpp has no spare byte and rgb565 uses all 16 bits, so neither can carry alpha. rgb555 leaves
// bit 15 free for it.
bool alpha_depth(const Layout& l) { return l.bpp == 32 || (l.bpp == 16 && l.form == Sixteen::kRgb555); }
bool sixteen(const Layout& l) { return l.bpp == 16; }
// Byte order also matters to a layout of 1 to 8 bpp when its palette entries are 16-bit words:
// read_palette passes the same big_endian flag on to the table.
bool words_of_16(const Layout& l) {
    return l.bpp == 16 ||
           (l.has_palette() && (l.palette_format == PaletteFormat::kRgb565 || l.palette_format == PaletteFormat::kRgb555));
}
bool with_palette(const Layout& l) { return l.has_palette(); }
bool with_planes(const Layout& l) { return l.planes > 0; }
bool yuv_format(const Layout& l) { return l.camera && l.camera->family == CameraFamily::kYuv; }
bool subsampled(const Layout& l) { return yuv_format(l) && l.camera->x_shift; }
bool bayer_format(const Layout& l) { return l.camera && l.camera->family == CameraFamily::kBayer; }
// --bits counts the significant bits of a sample in a 16-bit word. With --packed10 or --packed12
// the packing itself fixes that number, so the two don't combine.
bool bayer_words(const Layout& l) { return bayer_format(l) && l.camera->sample_bytes == 2 && !l.packing; }
bool packable(const Layout& l) { return l.camera && l.camera->family != CameraFamily::kYuv; }

// One field of a layout, in the manner of an argument declaration: its key
// in a layout table, its option, kind and range, the layouts it applies to
// (applies, said as needs) and its help text. command_line: read by raw2png
// itself, checked here only for what it needs.
struct Field {
    // The key in the Lua layout table. read_field compares it with literal names to find the
    // member to set, so a key renamed here must be renamed there too.
    const char* key;
    const char* option;
    Kind kind;
    // The placeholder for the option's value in help texts; null for an option that takes none,
    // and then absent from the Lua entry.
    const char* value;
    // Both ends are included. For a kSize field they bound the width and the height alike.
    double low, high;
    // Words separated by exactly one space, with none at either end: choice_index, choice_words
    // and push_fields all split on that.
    const char* choices;
    // Null when the field goes with any layout. Otherwise a field that was given and fails the
    // test is refused by read_layout.
    bool (*applies)(const Layout&);
    // Completes the message "--option needs ...", so it is a phrase without a full stop. Set
    // whenever applies is.
    const char* needs;
    const char* help;
    bool command_line;
};

// The order carries meaning. Fields are read and refused in this order, read_layout's given[] is
// indexed by it, and scripts receive it as the order of layout_fields. The order of the words in
// choices matters as well: read_field turns a word's position into an enum value or stored index,
// so swapping two words changes what they select.
const Field kFields[] = {
    {"width", "width", Kind::kWhole, "W", 1, kIntMax, nullptr, nullptr, nullptr, "pixels per row", false},
    {"height", "height", Kind::kWhole, "H", 1, kIntMax, nullptr, nullptr, nullptr,
     "rows; left out: as many whole rows (of tiles, with --tile) as INPUT holds", false},
    {"bpp", "bpp", Kind::kDepth, "B", 1, 32, "1 2 4 8 16 24 32", nullptr, nullptr,
     "bits per pixel: 1, 2, 4, 8, 16, 24 or 32", false},
    {"offset", "offset", Kind::kWhole, "N", 0, kExactMax, nullptr, nullptr, nullptr, "start at byte N of INPUT (default 0)",
     false},
    {"stride", "stride", Kind::kWhole, "BYTES", 1, kIntMax, nullptr, nullptr, nullptr,
     "each row starts BYTES after the previous row's start (rows padded; each row then starts on a byte); with "
     "--columns, each column; with --planes, each plane's row",
     false},
    {"gap", "gap", Kind::kWhole, "BYTES", 0, kIntMax, nullptr, nullptr, nullptr,
     "BYTES skipped between one tile and the next (--tile), or one picture and the next (--count)", false},
    {"tile", "tile", Kind::kSize, "WxH", 1, kIntMax, nullptr, nullptr, nullptr,
     "the pixels are stored in tiles of W x H, each row by row and starting on a byte, filling the picture left to "
     "right, then top to bottom",
     false},
    {"columns", "columns", Kind::kFlag, nullptr, 0, 0, nullptr, nullptr, nullptr,
     "each column is stored top to bottom, the columns left to right", false},
    {"planes", "planes", Kind::kWhole, "N", 1, 8, nullptr, nullptr, nullptr,
     "N bit planes of 1 bit each, bit k of a pixel from plane k (sets --bpp N)", false},
    {"planar", "planar", Kind::kChoice, "HOW", 0, 0, "row tile picture", with_planes, "--planes",
     "with --planes: row: each row's planes one after another; tile: each tile's; picture: whole planes", false},
    {"flipx", "flipx", Kind::kFlag, nullptr, 0, 0, nullptr, nullptr, nullptr, "rows run right to left", false},
    {"flipy", "flipy", Kind::kFlag, nullptr, 0, 0, nullptr, nullptr, nullptr, "the bottom row comes first", false},
    {"msb_first", "msb-first", Kind::kFlag, nullptr, 0, 0, nullptr, packed_or_planes, "--bpp 1, 2 or 4, or --planes",
     "1, 2, 4 bpp and planes: the first pixel in the highest bits", false},
    {"bgr", "bgr", Kind::kFlag, nullptr, 0, 0, nullptr, colour_words, "--bpp 24 or 32, or --bpp 16",
     "24, 32 bpp: blue, green, red; 16 bpp: blue in the high bits", false},
    {"alpha", "alpha", Kind::kFlag, nullptr, 0, 0, nullptr, alpha_depth, "--bpp 32, or --bpp 16 with --rgb555",
     "32 bpp: keep the fourth byte as alpha; 16 bpp --rgb555: bit 15 is alpha (1 opaque)", false},
    {"invert", "invert", Kind::kFlag, nullptr, 0, 0, nullptr, nullptr, nullptr,
     "every grey or colour sample v becomes its negative, 255 - v (alpha as it is): for sources where 1 or 0 is "
     "black",
     false},
    {"form", "form", Kind::kFlags, nullptr, 0, 0, "rgb565 rgb555 grey16", sixteen, "--bpp 16",
     "16 bpp: --rgb565 red in bits 15-11, green 10-5, blue 4-0 (the default); --rgb555 red in bits 14-10, green "
     "9-5, blue 4-0, bit 15 unused; --grey16 one 16-bit grey sample, written as a 16-bit grey PNG",
     false},
    {"big_endian", "big-endian", Kind::kFlag, nullptr, 0, 0, nullptr, words_of_16,
     "--bpp 16, or --palette-format rgb565 or rgb555", "16-bit words with their high byte first", false},
    {"palette", "palette", Kind::kBytes, "FILE", 0, 0, nullptr, palette_depth, "--bpp 1, 2, 4 or 8, or --planes",
     "1, 2, 4, 8 bpp and planes: each pixel is an index into the colour table read from FILE (which may be INPUT)",
     false},
    {"palette_offset", "palette-offset", Kind::kWhole, "N", 0, kExactMax, nullptr, with_palette, "--palette",
     "where the table starts in FILE (default 0)", true},
    {"palette_format", "palette-format", Kind::kChoice, "F", 0, 0, "rgb bgr rgbx bgrx rgba bgra rgb565 rgb555 vga",
     with_palette, "--palette",
     "the table's entries: rgb (the default), bgr; rgbx, bgrx (a fourth byte ignored); rgba, bgra (alpha kept); "
     "rgb565, rgb555 (16-bit words); vga (three 6-bit values)",
     false},
    {"palette_count", "palette-count", Kind::kWhole, "K", 1, 256, nullptr, with_palette, "--palette",
     "entries in the table (default 2^bpp, at most 256)", true},
    {"rgb", "rgb", Kind::kFlag, nullptr, 0, 0, nullptr, nullptr, nullptr, "always write an RGB PNG, even for a grey picture",
     false},
    {"pix_fmt", "pix-fmt", Kind::kChoice, "NAME", 0, 0, pix_fmt_words(), nullptr, nullptr,
     "ffmpeg's name of the pixel format, instead of --bpp: gray, gray16le, rgb24, rgba, rgb565le, monow, pal8 "
     "and the other names of the layouts above; nv12, yuv420p, yuv422p, yuv444p, yuyv422, p010le and more YUV; "
     "bayer_rggb8, bayer_rggb16le and the other Bayer mosaics (docs/raw2png.md lists them all)",
     false},
    {"matrix", "matrix", Kind::kChoice, "M", 0, 0, "bt601 bt709 bt2020", yuv_format, "a YUV --pix-fmt",
     "YUV: the colour matrix (default bt601, as ffmpeg's)", false},
    {"range", "range", Kind::kChoice, "R", 0, 0, "limited full", yuv_format, "a YUV --pix-fmt",
     "YUV: limited (16-235 at 8 bits, the default, as ffmpeg's) or full (0-255)", false},
    {"chroma_loc", "chroma-loc", Kind::kChoice, "WHERE", 0, 0, "center left topleft", subsampled,
     "a subsampled YUV --pix-fmt",
     "YUV: where a chroma sample sits among the luma samples it covers: center (the default), left (MPEG-2: "
     "with the left one, between the rows), topleft (with the top left one)",
     false},
    {"luma", "luma", Kind::kFlag, nullptr, 0, 0, nullptr, yuv_format, "a YUV --pix-fmt",
     "YUV: write the Y plane alone, as grey (16-bit grey for 10-bit samples)", false},
    {"bits", "bits", Kind::kWhole, "N", 10, 14, nullptr, bayer_words, "a bayer_ 16le or 16be --pix-fmt",
     "Bayer in 16-bit words: N significant bits (10, 12 or 14) in each word's low bits (default 16)", false},
    {"raw_mosaic", "raw-mosaic", Kind::kFlag, nullptr, 0, 0, nullptr, bayer_format, "a bayer_ --pix-fmt",
     "Bayer: write the samples as grey, not demosaiced (16-bit grey past 8 bits)", false},
    {"packed10", "packed10", Kind::kFlag, nullptr, 0, 0, nullptr, packable, "--pix-fmt gray or bayer_",
     "10-bit samples packed as MIPI RAW10 (four in five bytes: their high 8 bits, then a byte of the low 2 bits, "
     "the first lowest); grey (written as 16-bit grey), or the mosaic a bayer_ --pix-fmt names",
     false},
    {"packed12", "packed12", Kind::kFlag, nullptr, 0, 0, nullptr, packable, "--pix-fmt gray or bayer_",
     "12-bit samples packed as MIPI RAW12 (two in three bytes: their high 8 bits, then a byte of the low 4 bits, "
     "the first lowest); grey, or a bayer_ mosaic",
     false},
};
const size_t kFieldCount = sizeof kFields / sizeof kFields[0];

// Bytes of an entry of each palette format, in the order of its choices.
const int kEntryBytes[] = {3, 3, 4, 4, 4, 4, 2, 2, 3};

// "%.0f" gives plain digits without point or exponent, as in 9007199254740991. A number too long
// for the buffer is cut at 31 characters, which can't equal any of the depths it is compared with
// in read_field.
std::string whole_text(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.0f", v);
    return text;
}

// The position of word among the field's choices, or -1.
int choice_index(const Field& f, const char* word) {
    const size_t n = strlen(word);
    int i = 0;
    for (const char* c = f.choices; *c;) {
        const char* end = strchr(c, ' ');
        const size_t length = end ? static_cast<size_t>(end - c) : strlen(c);
        // Lengths are compared first, so "rgb" doesn't match the start of "rgb565". With the
        // choices "rgb bgr rgbx", the word "rgbx" gives 2. An empty word matches nothing, as no
        // choice has length 0.
        if (length == n && !strncmp(c, word, n)) return i;
        i++;
        c += length;
        // Steps over the space; after the last word *c is the terminator and the loop ends.
        if (*c) c++;
    }
    return -1;
}

// Joins the choices for a message: "row tile picture" becomes "row, tile or picture". The last
// space is located before spaces turn into commas, and a single word comes out unchanged.
std::string choice_words(const Field& f) {
    std::string words = f.choices;
    const size_t last = words.rfind(' ');
    for (char& c : words) c = c == ' ' ? ',' : c;
    std::string out;
    for (size_t i = 0; i < words.size(); i++) {
        if (words[i] == ',') out += i == last ? " or " : ", ";
        else out += words[i];
    }
    return out;
}

// Checks the value on top of the stack and leaves it there for the caller to pop. A string that
// Lua can convert to a number is accepted.
double number_at(lua_State* L, const Field& f, const char* key) {
    const lua_Number n = lua_tonumber(L, -1);
    // The range test is written as a negated "inside" so that NaN, which fails both comparisons,
    // is refused. The key is added to the message when it differs from the field's own, as
    // tile_height does from tile, to tell which half of a size is wrong.
    if (!lua_isnumber(L, -1) || !(n >= f.low && n <= f.high) || n != floor(n))
        throw LayoutError{std::string("--") + f.option + " needs a whole number from " + whole_text(f.low) + " to " +
                          whole_text(f.high) + (strcmp(key, f.key) ? std::string(" (") + key + ")" : "")};
    return n;
}

// Turns the stored bytes of one palette entry into a colour word. The caller guarantees that e
// points at a whole entry of the format's size; formats without alpha come out opaque.
uint32_t entry_colour(PaletteFormat format, bool big_endian, const unsigned char* e) {
    const auto word = [&]() { return big_endian ? unsigned(e[0]) << 8 | e[1] : unsigned(e[1]) << 8 | e[0]; };
    // Widens 5 bits to 8 by repeating the top bits at the bottom, so that both ends of the range
    // are reached: 31 becomes 248 | 7 = 255 and 16 becomes 128 | 4 = 132. A plain shift would
    // leave white at 248.
    const auto five = [](unsigned v) { return (v << 3) | (v >> 2); };
    // The same for 6 bits: 63 becomes 252 | 3 = 255.
    const auto six = [](unsigned v) { return (v << 2) | (v >> 4); };
    switch (format) {
    case PaletteFormat::kRgb: case PaletteFormat::kRgbx: return png::colour_word(e[0], e[1], e[2], 255);
    case PaletteFormat::kBgr: case PaletteFormat::kBgrx: return png::colour_word(e[2], e[1], e[0], 255);
    case PaletteFormat::kRgba: return png::colour_word(e[0], e[1], e[2], e[3]);
    case PaletteFormat::kBgra: return png::colour_word(e[2], e[1], e[0], e[3]);
    case PaletteFormat::kRgb565: {
        const unsigned v = word();
        // The red bits need no mask, since word() is at most 16 bits wide. For example 0xF800
        // gives 31 for red and 0 for the others, which is pure red.
        return png::colour_word(five(v >> 11), six((v >> 5) & 63), five(v & 31), 255);
    }
    case PaletteFormat::kRgb555: {
        const unsigned v = word();
        // The masks drop bit 15, so it never reaches the colour; a table entry in rgb555 is always
        // opaque.
        return png::colour_word(five((v >> 10) & 31), five((v >> 5) & 31), five(v & 31), 255);
    }
    case PaletteFormat::kVga: return png::colour_word(six(e[0] & 63), six(e[1] & 63), six(e[2] & 63), 255);
    }
    return 0;
}

// The table's entries as colours; the bytes must be whole entries, 1 to 256.
void read_palette(Layout& l, const unsigned char* bytes, size_t n) {
    // The format must already be in l, which is why read_layout calls this after all fields have
    // been read. 48 bytes are 16 entries of rgb but 12 of rgba.
    const size_t entry = static_cast<size_t>(kEntryBytes[static_cast<int>(l.palette_format)]);
    if (n == 0 || n % entry != 0 || n / entry > 256)
        throw LayoutError{"--palette needs 1 to 256 whole entries of " + std::to_string(entry) + " bytes, not " +
                          std::to_string(n) + " bytes"};
    l.palette_count = static_cast<int>(n / entry);
    // All 256 slots are filled with opaque black first, so looking up an index past the table's
    // end gives black rather than reading outside the vector.
    l.palette.assign(256, png::colour_word(0, 0, 0, 255));
    for (int i = 0; i < l.palette_count; i++) {
        l.palette[static_cast<size_t>(i)] = entry_colour(l.palette_format, l.big_endian, bytes + entry * static_cast<size_t>(i));
        // The top byte of a colour word is its alpha. One entry that isn't opaque is enough to
        // mark the whole palette.
        if (l.palette[static_cast<size_t>(i)] >> 24 != 255) l.palette_alpha = true;
    }
    // This copy holds just the entries given, without the black filling; natural_form hands it to
    // the PNG form, shared rather than copied.
    l.png_palette = std::make_shared<const png::Palette>(
        std::vector<uint32_t>(l.palette.begin(), l.palette.begin() + l.palette_count));
}

// Whether the caller gave the field, as opposed to its member having a default or derived value. A
// key that isn't in kFields counts as not given.
bool given_field(const bool* given, const char* key) {
    for (size_t i = 0; i < kFieldCount; i++)
        if (!strcmp(kFields[i].key, key)) return given[i];
    return false;
}

// What the fields given say together, each refusal once: the first that holds is the message.
std::string refusal(const Layout& l, const bool* given, bool height_needed) {
    const auto is = [&](const char* key) { return given_field(given, key); };
    // A camera format has rules of its own; their answer is final and the checks below are not
    // reached.
    if (l.camera) return camera_refusal(l, is("height"));
    if (l.grey16() && l.bgr) return "--bgr can't go with --grey16: a grey sample has no blue";
    if (l.grey16() && l.rgb) return "--rgb can't go with --grey16, which is written as 16-bit grey";
    // Giving both is fine when they agree: --bpp 4 with --planes 4 passes, --bpp 8 with --planes 4
    // doesn't. read_layout derives the depth from the planes when --bpp is absent.
    if (l.planes && is("bpp") && l.bpp != l.planes)
        return "--bpp " + std::to_string(l.bpp) + " can't go with --planes " + std::to_string(l.planes) +
               ", which sets the depth to " + std::to_string(l.planes) + " bits";
    if (l.planes && l.planar == Planar::kNone) return "--planes needs --planar row, tile or picture";
    if (l.planar == Planar::kTile && !l.tile_width) return "--planar tile needs --tile";
    if (l.planar == Planar::kPicture && l.tile_width)
        return "--planar picture can't go with --tile: a tile's planes are --planar tile or row";
    if (l.columns && l.tile_width) return "--columns can't go with --tile";
    if (l.columns && l.planes) return "--columns can't go with --planes";
    if (l.stride && l.tile_width) return "--stride can't go with --tile: a tile's rows follow each other";
    if (l.has_palette() && l.invert) return "--invert can't go with --palette: the table gives the colours";
    // With columns the height can't be worked out from the input's size (rows_in gives 0), so
    // callers that accept a missing height must still refuse it here.
    if (l.columns && height_needed == false && !is("height")) return "--columns needs --height: the columns' length";
    // Sizes in bytes stay whole numbers a Lua number holds.
    if (l.tile_width && static_cast<double>(l.tile_width) * static_cast<double>(l.tile_height) * l.bpp / 8 > kExactMax / 4)
        return "--tile " + std::to_string(l.tile_width) + "x" + std::to_string(l.tile_height) + " holds more bytes than a file can";
    // need() and span() count tiles by whole division, so a remainder would silently lose the
    // pixels at the right edge.
    if (l.tile_width && l.width % l.tile_width)
        return "--width " + std::to_string(l.width) + " is not a multiple of the tile's width " +
               std::to_string(l.tile_width);
    // Checked when the height was given; one worked out by rows_in is a multiple of the tile's
    // height anyway.
    if (l.tile_width && is("height") && l.height % l.tile_height)
        return "--height " + std::to_string(l.height) + " is not a multiple of the tile's height " +
               std::to_string(l.tile_height);
    if (l.stride) {
        // The least distance between two starts: a whole column, one plane's row at 1 bit a pixel
        // rounded up to bytes, or a whole row. With --planes and a width of 10 that is 2 bytes. A
        // stride equal to it is allowed.
        const uint64_t least = l.columns ? l.column_bytes() : l.planes ? (l.width + 7) / 8 : l.row_bytes();
        if (l.stride < least) {
            const std::string what = l.columns ? "a column of " + std::to_string(l.height) + " pixels at "
                                     : l.planes ? "a plane's row of " + std::to_string(l.width) + " pixels at "
                                                : "a row of " + std::to_string(l.width) + " pixels at ";
            return "--stride needs at least the " + std::to_string(least) + " bytes of " + what +
                   std::to_string(l.planes ? 1 : l.bpp) + " bpp, not " + std::to_string(l.stride);
        }
    }
    return "";
}

// Reads field f of the table at index into l; false when it is absent.
bool read_field(lua_State* L, int table, const Field& f, Layout& l) {
    if (f.kind == Kind::kSize) {
        const std::string w = std::string(f.key) + "_width", h = std::string(f.key) + "_height";
        lua_getfield(L, table, w.c_str());
        lua_getfield(L, table, h.c_str());
        // Absent means that both halves are nil. With one of them given, number_at refuses the nil
        // one and names its key.
        if (lua_isnil(L, -1) && lua_isnil(L, -2)) {
            lua_pop(L, 2);
            return false;
        }
        // The height was pushed last, so it is on top and must be read and popped before the
        // width.
        const uint64_t height = static_cast<uint64_t>(number_at(L, f, h.c_str()));
        lua_pop(L, 1);
        const uint64_t width = static_cast<uint64_t>(number_at(L, f, w.c_str()));
        lua_pop(L, 1);
        // Stored in the tile's members whatever the key is, so a second kSize field would need its
        // own branch here.
        l.tile_width = width, l.tile_height = height;
        return true;
    }
    lua_getfield(L, table, f.key);
    // A flag set to false counts as not given, so it isn't held against the layouts the flag
    // applies to.
    if (lua_isnil(L, -1) || (f.kind == Kind::kFlag && !lua_toboolean(L, -1))) {
        lua_pop(L, 1);
        return false;
    }
    const std::string key = f.key;
    switch (f.kind) {
    case Kind::kFlag: {
        if (key == "packed10" || key == "packed12") {
            // packing is still 0 unless the other of the two options was read before.
            if (l.packing) throw LayoutError{"give one of --packed10 and --packed12"};
            l.packing = key == "packed10" ? 10 : 12;
        }
        // flags and names run in parallel: a new flag needs an entry at the same position in both.
        // A key found in neither counts as given but sets nothing here.
        bool* flags[] = {&l.flipx, &l.flipy, &l.msb_first, &l.bgr,   &l.alpha,     &l.invert,
                         &l.big_endian, &l.rgb, &l.columns, &l.luma, &l.raw_mosaic};
        const char* names[] = {"flipx", "flipy", "msb_first", "bgr", "alpha", "invert",
                               "big_endian", "rgb", "columns", "luma", "raw_mosaic"};
        for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
            if (key == names[i]) *flags[i] = true;
        break;
    }
    case Kind::kWhole: {
        // palette_offset passes the range check here but is stored nowhere: raw2png applies it
        // when it reads the table. palette_count is kept negative to mark it as a request until
        // read_palette sets the real count.
        const uint64_t v = static_cast<uint64_t>(number_at(L, f, f.key));
        if (key == "width") l.width = v;
        else if (key == "height") l.height = v;
        else if (key == "offset") l.offset = v;
        else if (key == "stride") l.stride = v;
        else if (key == "gap") l.gap = v;
        else if (key == "planes") l.planes = static_cast<int>(v);
        else if (key == "palette_count") l.palette_count = -static_cast<int>(v);  // checked against the table below
        else if (key == "bits") l.bits = static_cast<int>(v);
        break;
    }
    case Kind::kDepth: {
        const lua_Number n = lua_tonumber(L, -1);
        const std::string text = lua_isnumber(L, -1) ? whole_text(n) : "";
        // The number is printed and looked up among the words, so 16 passes and 3 doesn't. The
        // test for a whole number comes before the lookup because printing would round 7.9 to "8".
        if (!lua_isnumber(L, -1) || n != floor(n) || choice_index(f, text.c_str()) < 0)
            throw LayoutError{std::string("--") + f.option + " needs " + choice_words(f)};
        l.bpp = static_cast<int>(n);
        break;
    }
    case Kind::kChoice: case Kind::kFlags: {
        // Numbers are not taken as words; anything but a string becomes "", which matches no
        // choice and is refused below. The pointer belongs to the Lua string, so the value stays
        // on the stack until the switch is done.
        const char* word = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
        const int i = choice_index(f, word);
        // A kFlags field has no option of its own name on the command line, so its message names
        // the key in the layout table instead.
        if (i < 0) {
            throw LayoutError{std::string(f.kind == Kind::kFlags ? "layout." : "--") +
                              (f.kind == Kind::kFlags ? f.key : f.option) + " needs " + choice_words(f) + ", not \"" +
                              word + "\""};
        }
        // The word's position becomes the enum's value, so the enums must keep the order of
        // choices. planar adds 1 because kNone, the state when it isn't given, is not among the
        // words.
        if (key == "form") l.form = static_cast<Sixteen>(i);
        else if (key == "planar") l.planar = static_cast<Planar>(i + 1);
        else if (key == "palette_format") l.palette_format = static_cast<PaletteFormat>(i);
        else if (key == "pix_fmt") l.pix_fmt = i;
        else if (key == "matrix") l.matrix = i;
        else if (key == "range") l.range = i;
        else if (key == "chroma_loc") l.chroma_loc = i;
        break;
    }
    case Kind::kBytes:
        if (lua_type(L, -1) != LUA_TSTRING) throw LayoutError{std::string("layout.") + f.key + " needs a string of bytes"};
        break;  // read once the fields it depends on are known
    case Kind::kSize: break;
    }
    lua_pop(L, 1);
    return true;
}

// The option a field was given as: a kFlags field by its word.
std::string option_of(const Field& f, const Layout& l) {
    if (f.kind != Kind::kFlags) return f.option;
    // In the order of the form field's choices. A refused form is thus reported as, say, --grey16.
    static const char* const forms[] = {"rgb565", "rgb555", "grey16"};
    return forms[static_cast<int>(l.form)];
}

}  // namespace

// Tiles come first: planes inside tiles are still kTiles, and tile_bytes() accounts for them.
// Below that, planar is kRow or kPicture, since refusal() lets kTile pass only with a tile size.
Arrangement Layout::arrangement() const {
    if (tile_width) return Arrangement::kTiles;
    if (columns) return Arrangement::kColumns;
    if (planes) return planar == Planar::kRow ? Arrangement::kPlaneRows : Arrangement::kPlanePicture;
    return Arrangement::kRows;
}

// With planes, each plane's row in the tile is rounded up to a byte; without them only the tile as
// a whole is. A 3 x 3 tile takes 3 bytes as one plane, but (9 + 7) / 8 = 2 bytes as 1 bpp pixels.
uint64_t Layout::tile_bytes() const {
    if (planes) return static_cast<uint64_t>(planes) * tile_height * ((tile_width + 7) / 8);
    return (tile_width * tile_height * static_cast<uint64_t>(bpp) + 7) / 8;
}

uint64_t Layout::plane_row_bytes() const {
    if (tile_width) return (tile_width + 7) / 8;
    return stride ? stride : (width + 7) / 8;
}

// The bytes up to the last pixel, without the padding or gap that would follow it, so input that
// stops right there is enough. Four 24 bpp rows of 10 pixels at stride 32 need 32 * 3 + 30 = 126
// bytes. The height must be set, as the counts less one would wrap at 0.
uint64_t Layout::need() const {
    if (camera) return camera_need(*this);
    if (tile_width) {
        const uint64_t tiles = (width / tile_width) * (height / tile_height);
        // No gap follows the last tile. A 16 x 16 picture at 4 bpp in 8 x 8 tiles with a gap of 2
        // needs 4 * 32 + 3 * 2 = 134 bytes, while span() gives 136.
        return tiles * tile_bytes() + (tiles - 1) * gap;
    }
    if (columns) return stride ? stride * (width - 1) + column_bytes() : span() - gap;
    if (planes) return plane_row_bytes() * (height * static_cast<uint64_t>(planes) - 1) + (width + 7) / 8;
    return stride ? stride * (height - 1) + row_bytes() : span() - gap;
}

// The distance from one picture's start to the next, trailing padding and gap included. With tiles
// the gap is counted after every tile, the last too. Without a stride, rows follow each other bit
// by bit and just the picture's end is rounded up to a byte.
uint64_t Layout::span() const {
    if (camera) return camera_need(*this) + gap;
    if (tile_width) return (width / tile_width) * (height / tile_height) * (tile_bytes() + gap);
    if (columns) return (stride ? stride * width : (width * height * static_cast<uint64_t>(bpp) + 7) / 8) + gap;
    if (planes) return plane_row_bytes() * height * static_cast<uint64_t>(planes) + gap;
    return (stride ? stride * height : (width * height * static_cast<uint64_t>(bpp) + 7) / 8) + gap;
}

// Whether a band of rows is one run of bytes. In columns and in whole planes a row's pixels are
// spread over the picture, so rows_begin() gives 0 and rows_end() gives need() for them.
bool Layout::rows_together() const {
    if (camera) return camera_rows_together(*this);
    const Arrangement a = arrangement();
    return a != Arrangement::kColumns && a != Arrangement::kPlanePicture;
}

uint64_t Layout::rows_begin(uint64_t first) const {
    if (camera) return row_start(first);  // the luma's rows: what a band has worked through
    switch (arrangement()) {
    case Arrangement::kRows: return row_start(first);
    case Arrangement::kTiles:
        // The division comes first and drops the remainder, so a row inside a tile gives the start
        // of its whole row of tiles.
        return first / tile_height * (width / tile_width) * (tile_bytes() + gap);
    case Arrangement::kPlaneRows: return first * static_cast<uint64_t>(planes) * plane_row_bytes();
    default: return 0;
    }
}

uint64_t Layout::rows_end(uint64_t end) const {
    // The last band ends at need(), not where a further row would start: the input may lack the
    // final padding or gap.
    if (end >= height || (!rows_together() && !camera)) return need();
    if (arrangement() == Arrangement::kRows) return row_start(end);
    return rows_begin(end);
}

// Where packed rows start on a byte, the pixels that the row's whole bytes hold, filling bits
// included: 2 bytes at 1 bpp give 16, even for a width of 10.
uint64_t Layout::fill_width() const {
    if (packed() && (stride || arrangement() != Arrangement::kRows)) return row_bytes() * 8 / static_cast<uint64_t>(bpp);
    return width;
}

// The smallest number of rows after which a row starts on a byte again, so that bands can be cut
// there. Tiles can only be cut between rows of tiles.
uint64_t Layout::row_unit() const {
    if (tile_width) return tile_height;
    if (arrangement() != Arrangement::kRows || !packed() || stride) return 1;
    const unsigned bits = static_cast<unsigned>((width * static_cast<uint64_t>(bpp)) % 8);
    // From the bits left over in a row: width 10 at 1 bpp leaves 2, and 4 rows make 40 bits, or 5
    // bytes. An odd remainder takes 8 rows.
    return bits == 0 ? 1 : bits % 4 == 0 ? 2 : bits % 2 == 0 ? 4 : 8;
}

uint64_t Layout::rows_in(uint64_t available) const {
    if (camera) return camera_rows_in(*this, available);
    if (tile_width) {
        const uint64_t row_of_tiles = (width / tile_width) * (tile_bytes() + gap);
        // Adding one gap makes up for the one missing after the last tile. With two 32-byte tiles
        // across and a gap of 2, a row of tiles is 68 bytes, and 66 bytes already hold it.
        return (available + gap) / row_of_tiles * tile_height;
    }
    if (columns) return 0;
    if (planes) {
        const uint64_t row = (width + 7) / 8, between = plane_row_bytes();
        // Counts plane rows, the last one without its padding, then divides by the planes. With
        // width 10, stride 4 and 2 planes, 14 bytes give (14 - 2 + 4) / 8 = 2 rows.
        return available >= row ? (available - row + between) / (between * static_cast<uint64_t>(planes)) : 0;
    }
    if (stride) return available >= row_bytes() ? 1 + (available - row_bytes()) / stride : 0;
    return available * 8 / (width * static_cast<uint64_t>(bpp));
}

png::Form Layout::natural_form() const {
    if (camera) return camera_form(*this);
    if (has_palette()) {
        if (rgb) return png::colour_form(palette_alpha);
        // The index depth follows the number of entries, not the stored depth: 8 bpp pixels with a
        // table of 16 colours make a 4-bit PNG.
        const int bits = palette_count <= 2 ? 1 : palette_count <= 4 ? 2 : palette_count <= 16 ? 4 : 8;
        png::Form f{png::kPalette, bits, 1};
        f.palette = png_palette;
        return f;
    }
    if (grey16()) return png::grey_form(16);
    if (rgb || bpp >= 16) return png::colour_form(has_alpha());
    return png::grey_form(bpp == 1 || bpp == 2 || bpp == 4 ? bpp : 8);
}

bool Layout::may_shrink() const {
    if (camera) return camera_may_shrink(*this);
    // False where the form is settled already: by a palette, 16-bit grey or --rgb, or because
    // 1-bit grey is as small as it gets.
    return !has_palette() && !grey16() && !rgb && bpp != 1 && natural_form() != png::grey_form(1);
}

// Reads the fields, completes the depth and pixel format, loads the palette, then checks the
// fields against each other. The checks depend on all that comes before. It throws LayoutError at
// the first refusal, possibly leaving values on the Lua stack.
Layout read_layout(lua_State* L, int table, uint64_t count, bool height_needed) {
    luaL_checktype(L, table, LUA_TTABLE);
    // A relative index would point elsewhere as soon as a value is pushed, so it is made absolute:
    // with 3 values on the stack, -1 becomes 3.
    if (table < 0) table = lua_gettop(L) + table + 1;
    Layout l;
    bool given[kFieldCount] = {};
    for (size_t i = 0; i < kFieldCount; i++) given[i] = read_field(L, table, kFields[i], l);
    if (l.planes && !l.bpp) l.bpp = l.planes;
    apply_pix_fmt(l, given_field(given, "bpp"), given_field(given, "palette"));
    if (!l.width) throw LayoutError{"--width is missing"};
    if (!l.bpp) throw LayoutError{"--bpp is missing"};
    if (!l.height && height_needed) throw LayoutError{"--height is missing"};
    for (size_t i = 0; i < kFieldCount; i++) {
        const Field& f = kFields[i];
        if (f.kind != Kind::kBytes || !given[i]) continue;
        lua_getfield(L, table, f.key);
        size_t n = 0;
        const char* bytes = lua_tolstring(L, -1, &n);
        // Saved first, since read_palette overwrites the count with the number of entries it
        // finds.
        const int asked = -l.palette_count;
        read_palette(l, reinterpret_cast<const unsigned char*>(bytes), n);
        lua_pop(L, 1);
        if (asked > 0 && asked != l.palette_count)
            throw LayoutError{"--palette-count " + std::to_string(asked) + " is not the table's " +
                              std::to_string(l.palette_count) + " entries"};
    }
    if (l.palette_count < 0) l.palette_count = 0;  // a count without a table: refused below
    for (size_t i = 0; i < kFieldCount; i++) {
        const Field& f = kFields[i];
        if (given[i] && f.applies && !f.applies(l)) throw LayoutError{"--" + option_of(f, l) + " needs " + f.needs};
    }
    // A gap needs something to stand between: tiles, or more than one picture.
    if (given_field(given, "gap") && !l.tile_width && count <= 1) throw LayoutError{"--gap needs --tile or --count"};
    const std::string why = refusal(l, given, height_needed);
    if (!why.empty()) throw LayoutError{why};
    return l;
}

namespace {

// Runs body; a LayoutError becomes a Lua error raised once its string has gone.
template <class Body> int checked(lua_State* L, Body&& body) {
    bool failed = false;
    {
        std::string why;
        try {
            return body();
        } catch (const LayoutError& e) {
            why = e.why;
            failed = true;
        }
        lua_pushstring(L, why.c_str());
    }
    // lua_error doesn't return and may jump past destructors, so it is called outside the block
    // that owns the string; Lua holds its own copy of the message by then.
    return failed ? lua_error(L) : 0;
}

// tesmo.rawcheck(layout [, count]): nil, or what the table refuses.
int rawcheck(lua_State* L) {
    // Clamped to at least 1 before the cast, as converting a negative number to an unsigned type
    // is undefined.
    const uint64_t count = static_cast<uint64_t>(std::max<lua_Number>(1, luaL_optnumber(L, 2, 1)));
    try {
        read_layout(L, 1, count, false);
    } catch (const LayoutError& e) {
        // Values left behind by the throw don't matter: Lua takes the one on top as the result.
        lua_pushstring(L, e.why.c_str());
        return 1;
    }
    lua_pushnil(L);
    return 1;
}

// tesmo.rawsizes(layout): the bytes the picture needs, to the next picture's start.
int rawsizes(lua_State* L) {
    return checked(L, [L]() -> int {
        // A count of 2 lets --gap through without --tile, as the second result is the distance to
        // a next picture.
        const Layout l = read_layout(L, 1, 2);
        lua_pushnumber(L, static_cast<lua_Number>(l.need()));
        lua_pushnumber(L, static_cast<lua_Number>(l.span()));
        return 2;
    });
}

// tesmo.rawpixel(layout): the bits a stored pixel takes, and the bytes of a PNG pixel at most.
int rawpixel(lua_State* L) {
    return checked(L, [L]() -> int {
        const Layout l = read_layout(L, 1, 2, false);
        const png::Form f = l.natural_form();
        lua_pushinteger(L, l.camera ? (l.packing ? l.packing : l.camera->nominal_bpp) : l.bpp);
        // Forms below 8 bits a pixel would give 0 and are raised to 1; 8-bit RGBA gives 4.
        lua_pushinteger(L, std::max(f.bit_depth * f.channels / 8, 1));
        return 2;
    });
}

// tesmo.rawrows(layout, available): whole rows that many bytes hold (the height unread).
int rawrows(lua_State* L) {
    const lua_Number available = luaL_checknumber(L, 2);
    return checked(L, [L, available]() -> int {
        const Layout l = read_layout(L, 1, 2, false);
        lua_pushnumber(L, static_cast<lua_Number>(l.rows_in(static_cast<uint64_t>(std::max<lua_Number>(0, available)))));
        return 1;
    });
}

// Sets a field of the table on top of the stack. A null value leaves the key out, so scripts see
// nil.
void set_string(lua_State* L, const char* key, const char* value) {
    if (!value) return;
    lua_pushstring(L, value);
    lua_setfield(L, -2, key);
}

// tesmo.layout_fields: the table, in order, one entry a field.
void push_fields(lua_State* L) {
    lua_createtable(L, static_cast<int>(kFieldCount), 0);
    for (size_t i = 0; i < kFieldCount; i++) {
        const Field& f = kFields[i];
        lua_newtable(L);
        set_string(L, "key", f.key);
        set_string(L, "option", f.option);
        set_string(L, "kind", kKindNames[static_cast<int>(f.kind)]);
        set_string(L, "value", f.value);
        set_string(L, "needs", f.needs);
        set_string(L, "help", f.help);
        // A depth has bounds in kFields too, but scripts get its list of choices instead.
        if (f.kind == Kind::kWhole || f.kind == Kind::kSize) {
            lua_pushnumber(L, f.low);
            lua_setfield(L, -2, "low");
            lua_pushnumber(L, f.high);
            lua_setfield(L, -2, "high");
        }
        if (f.choices) {
            lua_newtable(L);
            std::string words = f.choices;
            int n = 0;
            // The step past the space takes at beyond the size after the last word, which ends the
            // loop.
            for (size_t at = 0; at <= words.size();) {
                size_t end = words.find(' ', at);
                if (end == std::string::npos) end = words.size();
                lua_pushstring(L, words.substr(at, end - at).c_str());
                lua_rawseti(L, -2, ++n);
                at = end + 1;
            }
            lua_setfield(L, -2, "choices");
        }
        if (!strcmp(f.key, "palette_format")) {
            lua_newtable(L);
            // One size for each palette format, at the same position as its word in choices; the 9
            // must follow the length of kEntryBytes.
            for (int c = 0; c < 9; c++) {
                lua_pushinteger(L, kEntryBytes[c]);
                lua_rawseti(L, -2, c + 1);
            }
            lua_setfield(L, -2, "entry_bytes");
        }
        lua_pushboolean(L, f.command_line);
        lua_setfield(L, -2, "command_line");
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
}

const luaL_Reg kFunctions[] = {{"rawcheck", rawcheck}, {"rawsizes", rawsizes}, {"rawrows", rawrows}, {"rawpixel", rawpixel}, {nullptr, nullptr}};

}  // namespace

// Expects the table to fill on top of the stack and leaves it there.
void register_layouts(lua_State* L) {
    for (const luaL_Reg* f = kFunctions; f->name; f++) {
        lua_pushcfunction(L, f->func);
        lua_setfield(L, -2, f->name);
    }
    push_fields(L);
    lua_setfield(L, -2, "layout_fields");
}

}  // namespace tesmo
