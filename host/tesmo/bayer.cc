// SPDX-License-Identifier: MIT
// Bayer mosaics and grey samples of more than 8 bits (camera.h): rows
// unpacked to samples, then demosaiced bilinearly (green from the cross of
// four, red and blue by 1-2-1 weights, the picture mirrored at its borders),
// or written as grey.

#include <stddef.h>

#include <algorithm>
#include <vector>

#include "camera.h"

namespace tesmo {

namespace {

// How a pixel's value of one colour comes from the samples around it, in quarters.
enum class From { kSelf, kCross, kRow, kColumn, kDiagonal };

// Mirrored at the edge without repeating it, so the mosaic's colours stay in step.
uint64_t mirror(int64_t i, uint64_t n) {
    if (i < 0) return static_cast<uint64_t>(-i);
    if (static_cast<uint64_t>(i) >= n) return 2 * n - 2 - static_cast<uint64_t>(i);
    return static_cast<uint64_t>(i);
}

class BayerRows {
  public:
    BayerRows(const Layout& l, const ReadBytes& read, RowSink& sink) : l_(l), read_(read), out_(l, sink) {
        const int top = (1 << l.sample_bits) - 1;
        top_ = static_cast<unsigned>(top);
        demosaic_ = l.camera->family == CameraFamily::kBayer && !l.raw_mosaic;
        if (!demosaic_) return;
        const int* cell = l.camera->cell;
        for (int py = 0; py < 2; py++)
            for (int px = 0; px < 2; px++) {
                const int own = cell[py * 2 + px], beside = cell[py * 2 + (1 - px)];
                for (int c = 0; c < 3; c++) {
                    From& f = from_[py][px][c];
                    if (c == own) f = From::kSelf;
                    else if (c == 1) f = From::kCross;
                    else if (own == 1) f = beside == c ? From::kRow : From::kColumn;
                    else f = From::kDiagonal;
                }
            }
    }

    void decode(uint64_t first, uint64_t end) {
        const uint64_t height = l_.height, width = l_.width;
        // The stored rows the band reads: its own, and for demosaicing those around it, mirrored.
        uint64_t low = first, high = end;
        if (demosaic_) {
            low = std::min(low, mirror(static_cast<int64_t>(first) - 1, height));
            high = std::max(high, mirror(static_cast<int64_t>(end), height) + 1);
        }
        Bytes bytes(static_cast<size_t>(l_.camera_pitch * (high - low - 1) + camera_row_bytes(l_)));
        read_(low * l_.camera_pitch, bytes.data(), bytes.size());
        // Each row's samples with one mirrored sample either side.
        const size_t padded = static_cast<size_t>(width + 2);
        std::vector<uint16_t> samples(static_cast<size_t>(high - low) * padded);
        for (uint64_t r = low; r < high; r++) {
            uint16_t* row = &samples[static_cast<size_t>(r - low) * padded];
            unpack_samples(l_, &bytes[static_cast<size_t>((r - low) * l_.camera_pitch)], width, row + 1);
            row[0] = row[width > 1 ? 2 : 1];
            row[width + 1] = row[width > 1 ? width - 1 : 1];
        }
        const auto row_at = [&](int64_t r) { return &samples[static_cast<size_t>(mirror(r, height) - low) * padded + 1]; };
        for (uint64_t r = first; r < end; r++) {
            const int64_t y = static_cast<int64_t>(r);
            if (demosaic_) demosaic_row(row_at(y - 1), row_at(y), row_at(y + 1), r % 2);
            else grey_row(row_at(y));
            out_.emit(r);
        }
    }

  private:
    void grey_row(const uint16_t* row) {
        const size_t w = static_cast<size_t>(l_.width);
        if (out_.grey16) {
            for (size_t x = 0; x < w; x++) out_.grey16[x] = widen16(row[x], l_.sample_bits);
        } else {
            for (size_t x = 0; x < w; x++) out_.red[x] = out_.green[x] = out_.blue[x] = static_cast<unsigned char>(row[x]);
        }
    }

    // Quarters of a sample to a level of 255, rounded half up.
    unsigned char level(unsigned quarters) const {
        return static_cast<unsigned char>((2ull * 255 * quarters + 4 * top_) / (8ull * top_));
    }

    // x is signed: x - 1 at the first pixel is the row's padding before it.
    static unsigned quarters(From f, const uint16_t* above, const uint16_t* row, const uint16_t* below, ptrdiff_t x) {
        switch (f) {
        case From::kSelf: return 4u * row[x];
        case From::kCross: return unsigned(above[x]) + below[x] + row[x - 1] + row[x + 1];
        case From::kRow: return 2u * (unsigned(row[x - 1]) + row[x + 1]);
        case From::kColumn: return 2u * (unsigned(above[x]) + below[x]);
        case From::kDiagonal: return unsigned(above[x - 1]) + above[x + 1] + below[x - 1] + below[x + 1];
        }
        return 0;
    }

    void demosaic_row(const uint16_t* above, const uint16_t* row, const uint16_t* below, uint64_t parity) {
        const size_t w = static_cast<size_t>(l_.width);
        unsigned char* planes[3] = {out_.red, out_.green, out_.blue};
        for (int px = 0; px < 2; px++)
            for (int c = 0; c < 3; c++) {
                const From f = from_[parity][px][c];
                unsigned char* out = planes[c];
                for (size_t x = static_cast<size_t>(px); x < w; x += 2)
                    out[x] = level(quarters(f, above, row, below, static_cast<ptrdiff_t>(x)));
            }
    }

    const Layout& l_;
    const ReadBytes& read_;
    CameraRows out_;
    unsigned top_;
    bool demosaic_;
    From from_[2][2][3];
};

}  // namespace

void decode_bayer(const Layout& l, uint64_t first, uint64_t end, const ReadBytes& read, RowSink& sink) {
    BayerRows(l, read, sink).decode(first, end);
}

}  // namespace tesmo
