// SPDX-License-Identifier: MIT
// YUV rows (camera.h): luma and chroma read by offset for each band, the
// chroma upsampled bilinearly from where its samples sit, then converted
// by the matrix and range, or the luma alone written as grey.

#include <math.h>

#include <algorithm>
#include <vector>

#include "camera.h"

namespace tesmo {

namespace {

// Kr and Kb of each matrix, in --matrix's order.
const double kKr[] = {0.299, 0.2126, 0.2627};
const double kKb[] = {0.114, 0.0722, 0.0593};

// Where output sample x (or row y) takes its chroma from: two samples and the second's weight.
struct Tap {
    size_t a, b;
    float weight;
};

// For each of n luma positions, the chroma taps when the chroma_n samples of
// a direction spread evenly over its n luma samples, as ffmpeg reads them:
// each covers r = n / chroma_n of them (2, or less at an odd size) and sample i
// sits at luma position i * r + offset * (r - 1), offset 1/2 in the middle of
// those it covers and 0 on the first. Clamped at the edges.
std::vector<Tap> taps(uint64_t n, double offset, uint64_t chroma_n) {
    std::vector<Tap> t(static_cast<size_t>(n));
    const double r = static_cast<double>(n) / static_cast<double>(chroma_n);
    for (uint64_t x = 0; x < n; x++) {
        const double c = (static_cast<double>(x) - offset * (r - 1)) / r;
        const double a = floor(c);
        const auto clamp = [&](double i) { return static_cast<size_t>(std::min<double>(std::max<double>(i, 0), chroma_n - 1)); };
        t[static_cast<size_t>(x)] = Tap{clamp(a), clamp(a + 1), static_cast<float>(c - a)};
    }
    return t;
}

class YuvRows {
  public:
    YuvRows(const Layout& l, const ReadBytes& read, RowSink& sink)
        : l_(l), f_(*l.camera), read_(read), out_(l, sink), pitch_(l.camera_pitch) {
        const YuvPlanes planes = yuv_planes(l);
        chroma_width_ = planes.chroma_width, chroma_height_ = planes.chroma_height, chroma_pitch_ = planes.chroma_pitch;
        plane_[0] = planes.plane[0], plane_[1] = planes.plane[1];
        // ffmpeg's placements: centre (MPEG-1, JPEG), left (MPEG-2: with the left luma sample, between the rows), top left.
        const double h_offset = l.chroma_loc == 0 ? 0.5 : 0, v_offset = l.chroma_loc == 2 ? 0 : 0.5;
        columns_ = taps(l.width, h_offset, chroma_width_);
        rows_ = taps(l.height, v_offset, chroma_height_);
        // Y'CbCr to R'G'B', in levels of 255, from the samples' own levels.
        const double scale = 1 << (f_.bits - 8), top = (1 << f_.bits) - 1;
        const bool full = l.range == 1;
        const double kr = kKr[l.matrix], kb = kKb[l.matrix], kg = 1 - kr - kb;
        y_offset_ = static_cast<float>(full ? 0 : 16 * scale);
        c_offset_ = static_cast<float>(128 * scale);
        const double y_gain = 255 / (full ? top : 219 * scale), c_gain = 255 / (full ? top : 224 * scale);
        y_gain_ = static_cast<float>(y_gain);
        r_from_v_ = static_cast<float>(2 * (1 - kr) * c_gain);
        b_from_u_ = static_cast<float>(2 * (1 - kb) * c_gain);
        g_from_u_ = static_cast<float>(2 * kb * (1 - kb) / kg * c_gain);
        g_from_v_ = static_cast<float>(2 * kr * (1 - kr) / kg * c_gain);
        const size_t w = static_cast<size_t>(l.width), cw = static_cast<size_t>(chroma_width_);
        y_.resize(w), u_.resize(cw), v_.resize(cw), u_full_.resize(w), v_full_.resize(w);
        u_rows_[0].resize(cw), u_rows_[1].resize(cw), v_rows_[0].resize(cw), v_rows_[1].resize(cw);
    }

    void decode(uint64_t first, uint64_t end) {
        luma_ = read_rows(0, pitch_, first, end, camera_row_bytes(l_));
        if (!l_.luma && f_.storage != YuvStorage::kPacked) {
            chroma_first_ = rows_[static_cast<size_t>(first)].a;
            const uint64_t chroma_end = rows_[static_cast<size_t>(end - 1)].b + 1;
            const int planes = f_.storage == YuvStorage::kSemiPlanar ? 1 : 2;
            const uint64_t bytes = chroma_width_ * static_cast<uint64_t>(f_.sample_bytes * (3 - planes));
            for (int p = 0; p < planes; p++)
                chroma_[p] = read_rows(plane_[p], chroma_pitch_, chroma_first_, chroma_end, bytes);
        }
        for (uint64_t r = first; r < end; r++) {
            const unsigned char* row = &luma_[static_cast<size_t>((r - first) * pitch_)];
            luma_row(row);
            if (l_.luma) {
                write_luma();
            } else {
                chroma_row(r, first);
                convert();
            }
            out_.emit(r);
        }
    }

  private:
    // Rows [first, end) of a plane at `at`, whose rows are pitch apart and hold bytes each.
    Bytes read_rows(uint64_t at, uint64_t pitch, uint64_t first, uint64_t end, uint64_t bytes) {
        Bytes b(static_cast<size_t>(pitch * (end - first - 1) + bytes));
        read_(at + first * pitch, b.data(), b.size());
        return b;
    }

    unsigned sample(const unsigned char* p, size_t i) const {
        if (f_.sample_bytes == 1) return p[i];
        return (unsigned(p[2 * i + 1]) << 8 | p[2 * i]) >> f_.shift & ((1u << f_.bits) - 1);
    }

    void luma_row(const unsigned char* row) {
        const size_t w = static_cast<size_t>(l_.width);
        if (f_.storage == YuvStorage::kPacked) {
            for (size_t x = 0; x < w; x++) y_[x] = static_cast<uint16_t>(row[x / 2 * 4 + static_cast<size_t>(x % 2 ? f_.y1 : f_.y0)]);
        } else if (f_.sample_bytes == 1) {
            std::copy(row, row + w, y_.begin());
        } else {
            for (size_t x = 0; x < w; x++) y_[x] = static_cast<uint16_t>(sample(row, x));
        }
    }

    void write_luma() {
        const size_t w = static_cast<size_t>(l_.width);
        if (out_.grey16) {
            for (size_t x = 0; x < w; x++) out_.grey16[x] = widen16(y_[x], f_.bits);
        } else {
            for (size_t x = 0; x < w; x++) out_.red[x] = out_.green[x] = out_.blue[x] = static_cast<unsigned char>(y_[x]);
        }
    }

    // Chroma row j (absolute) into u and v, one value a chroma column.
    void chroma_samples(uint64_t j, uint64_t first, std::vector<float>& u, std::vector<float>& v) {
        const size_t cw = static_cast<size_t>(chroma_width_);
        if (f_.storage == YuvStorage::kPacked) {
            const unsigned char* row = &luma_[static_cast<size_t>((j - first) * pitch_)];
            for (size_t i = 0; i < cw; i++) u[i] = row[4 * i + static_cast<size_t>(f_.u)], v[i] = row[4 * i + static_cast<size_t>(f_.v)];
            return;
        }
        const size_t at = static_cast<size_t>((j - chroma_first_) * chroma_pitch_);
        if (f_.storage == YuvStorage::kSemiPlanar) {
            const unsigned char* row = &chroma_[0][at];
            const size_t first_u = f_.v_first ? 1 : 0;
            for (size_t i = 0; i < cw; i++)
                u[i] = static_cast<float>(sample(row, 2 * i + first_u)), v[i] = static_cast<float>(sample(row, 2 * i + 1 - first_u));
            return;
        }
        for (size_t i = 0; i < cw; i++)
            u[i] = static_cast<float>(sample(&chroma_[0][at], i)), v[i] = static_cast<float>(sample(&chroma_[1][at], i));
    }

    void chroma_row(uint64_t r, uint64_t first) {
        const size_t cw = static_cast<size_t>(chroma_width_);
        const Tap& t = rows_[static_cast<size_t>(r)];
        chroma_samples(t.a, first, u_rows_[0], v_rows_[0]);
        if (t.weight > 0 && t.b != t.a) {
            chroma_samples(t.b, first, u_rows_[1], v_rows_[1]);
            for (size_t i = 0; i < cw; i++) {
                u_[i] = u_rows_[0][i] + t.weight * (u_rows_[1][i] - u_rows_[0][i]);
                v_[i] = v_rows_[0][i] + t.weight * (v_rows_[1][i] - v_rows_[0][i]);
            }
        } else {
            u_ = u_rows_[0], v_ = v_rows_[0];
        }
    }

    static unsigned char level(float v) { return static_cast<unsigned char>(std::min(std::max(v, 0.f), 255.f) + 0.5f); }

    // The chroma at each column, then each pixel's levels: plain loops over arrays, which the compiler vectorizes.
    void convert() {
        const size_t w = static_cast<size_t>(l_.width);
        float* u = u_full_.data();
        float* v = v_full_.data();
        for (size_t x = 0; x < w; x++) {
            const Tap& t = columns_[x];
            u[x] = u_[t.a] + t.weight * (u_[t.b] - u_[t.a]) - c_offset_;
            v[x] = v_[t.a] + t.weight * (v_[t.b] - v_[t.a]) - c_offset_;
        }
        const uint16_t* luma = y_.data();
        unsigned char *red = out_.red, *green = out_.green, *blue = out_.blue;
        for (size_t x = 0; x < w; x++) {
            const float y = (static_cast<float>(luma[x]) - y_offset_) * y_gain_;
            red[x] = level(y + r_from_v_ * v[x]);
            green[x] = level(y - g_from_u_ * u[x] - g_from_v_ * v[x]);
            blue[x] = level(y + b_from_u_ * u[x]);
        }
    }

    const Layout& l_;
    const CameraFormat& f_;
    const ReadBytes& read_;
    CameraRows out_;
    uint64_t pitch_, chroma_pitch_ = 0, chroma_width_ = 0, chroma_height_ = 0, plane_[2] = {0, 0};
    uint64_t chroma_first_ = 0;
    std::vector<Tap> columns_, rows_;
    float y_offset_, c_offset_, y_gain_, r_from_v_, b_from_u_, g_from_u_, g_from_v_;
    Bytes luma_, chroma_[2];
    std::vector<uint16_t> y_;
    std::vector<float> u_, v_, u_rows_[2], v_rows_[2], u_full_, v_full_;
};

}  // namespace

void decode_yuv(const Layout& l, uint64_t first, uint64_t end, const ReadBytes& read, RowSink& sink) {
    YuvRows(l, read, sink).decode(first, end);
}

}  // namespace tesmo
