// raw2png's engine (engine.h): layouts, bands, workers, and the PNG files.
//
// Why several Lua states may run the plug-in at once without any change to
// it: the plug-in keeps no state of its own between calls (its tables of
// levels are constants, its descriptor table is only read), works on the
// stream and image it is given, and runs on its caller's thread. Each worker
// has its own lua_State with the host set up and the plug-in started in it
// exactly as the runner does at start-up (open_host, then the entry point),
// its own stream object and its own image: no Lua value, stream or image is
// shared between threads. What the host shares is read-only while workers
// run (the log's verbosity, the plug-in's code) or locked (stdio). The
// engine's own data passes between threads only through the job queue's
// mutex. tests/e2e/test_engine.lua runs under ThreadSanitizer to keep it so.

#include "engine.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <im/imlua.h>
#include <vormet/Base.h>
#include <vormet/Handle.h>
#include <vormet/Lua.h>

#include "engine_input.h"
#include "layout.h"
#include "luaqin.h"
#include "png_encoder.h"
#include "rows.h"
#include "session.h"
#include "streams.h"
#include "threads.h"

namespace tesmo {

namespace {

struct Failure {
    const char* stage;  // "read", "write", "memory" or "decode"
    uint64_t picture;
    std::string reason;
    uint64_t pixel = UINT64_MAX;  // "decode": the pixel's place in the picture, row by row
    // The failure the picture's order meets first: of two bands' indices past
    // the palette, the one nearer the top, whichever worker came first.
    bool before(const Failure& o) const { return picture < o.picture || (picture == o.picture && pixel < o.pixel); }
};

// ---------------------------------------------------------------------------
// Pictures, bands and jobs

struct Picture;

// Rows of a picture decoded, deflated and written together: one segment
// of the PNG's zlib stream.
struct Band {
    Picture* picture = nullptr;
    size_t index = 0;                // in the picture's PNG order
    uint64_t first = 0, end = 0;     // stream rows
    uint64_t png_first = 0;          // the PNG row of its top line
    Bytes raw;                       // its bytes, for an input read in order
    uint64_t raw_begin = 0;          // where raw starts in the picture
    // Filled: lines of the band's form (filter byte 0), what they hold.
    png::Form form{0, 0, 0};
    Bytes lines;
    size_t line = 0;
    Bytes above;  // the unfiltered row above its top line, when it has one
    png::Samples samples;
    bool filled = false;
    // Deflated: each way worth trying, primed with the way the band before
    // is likely to keep, then the chosen one final.
    unsigned ways = 0;
    int primed[png::kCandidates] = {};
    png::Deflated tried[png::kCandidates];
    int pending = 0;      // candidate jobs still running
    int chosen = -1;      // -1 until chosen
    bool deflating = false;
    bool whole = false;   // filled and deflated every way in its fill job
    int uses = 0;         // jobs running on it, or on the band after it
    bool final = false;   // its chosen piece holds the right dictionary
    bool written = false;
    png::Lines view() const {
        png::Lines v;
        v.data = lines.data();
        v.line = line;
        v.rows = static_cast<size_t>(end - first);
        v.above = above.empty() ? nullptr : above.data();
        return v;
    }
};

struct Picture {
    uint64_t k = 0;
    uint64_t start = 0;  // its first byte in the input (seekable inputs)
    std::unique_ptr<Spool> spool;
    bool sequential = false;      // its bands come from the input in order, read by the main thread
    png::Form form{0, 0, 0};
    bool form_known = false;
    bool single = false;          // one band: its form found from its own samples
    bool analysing = false;
    png::Samples analysed;
    size_t analysis_next = 0, analysis_running = 0;
    size_t bands = 0;             // how many
    uint64_t band_rows = 0;
    size_t next_band = 0;         // the next to start
    std::deque<std::unique_ptr<Band> > live;  // started and not yet released, in order
    size_t written = 0;           // bands written
    uint32_t adler = 1;
    int out_ref = LUA_NOREF;      // the io file from open(k)
    FILE* out = nullptr;
    bool done = false;
};

enum JobKind { kFill, kAnalyse, kDeflate };

struct Job {
    JobKind kind;
    Band* band;
    const Band* previous = nullptr;  // the band above, for deflating
    int candidate = 0, dictionary_candidate = 0;
    bool redo = false;
    // Results
    bool failed = false;
    Failure failure;
};

// ---------------------------------------------------------------------------
// Workers

// The plug-in loaded into a fresh state as the runner loads it at start-up.
struct WorkerState {
    PluginSession session;
    std::unique_ptr<Filler> filler;
    png::DeflateState deflate;  // the worker's zlib stream, kept from job to job
    WorkerState(const std::string& plugin, const std::string& entry) : session(plugin, entry.c_str()) {
        session.push_entry(session.state());
        filler.reset(new Filler(session.state()));
    }
};

class Engine;

// The work of one job, on a worker's thread.
void run_job(Engine& e, Job& job, WorkerState* w);

class Engine {
  public:
    Engine(const Layout& l, Input* input, uint64_t count, int threads, uint64_t band_rows)
        : layout(l), input(input), count(count), threads_(threads), band_rows_(band_rows) {}
    ~Engine() { stop_workers(); }

    // Starts n workers; throws Failure when one can't be started.
    void start_workers(int n, const std::string& plugin, const std::string& entry) {
        // The plug-in greets each state it starts in at the log's level 0;
        // the runner's own start has greeted already, so the workers' are
        // quiet. Set before any worker runs: nothing reads it meanwhile.
        const int verbosity = Base::getverbosity();
        Base::setverbosity(std::min(verbosity, -1));
        try {
            for (int i = 0; i < n; i++) states_.emplace_back(new WorkerState(plugin, entry));
        } catch (const std::runtime_error& e) {
            Base::setverbosity(verbosity);
            throw Failure{"read", 0, std::string("can't start the plug-in for a worker: ") + e.what()};
        }
        Base::setverbosity(verbosity);
        for (int i = 0; i < n; i++) {
            WorkerState* w = states_[static_cast<size_t>(i)].get();
            threads_list_.emplace_back(new host_threads::Thread([this, w] { work(w); }));
            if (!threads_list_.back()->start()) {
                threads_list_.pop_back();
                break;
            }
        }
        if (threads_list_.empty()) throw Failure{"memory", 0, "can't start a worker thread"};
    }

    void stop_workers() {
        {
            host_threads::Lock held(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        threads_list_.clear();
    }

    void post(Job* job) {
        {
            host_threads::Lock held(mutex_);
            queue_.push_back(job);
            running_++;
        }
        work_ready_.notify_one();
    }

    // The next finished job (waits for one); null when none is running.
    Job* finished() {
        host_threads::Lock held(mutex_);
        while (done_.empty() && running_ > 0) job_done_.wait(mutex_);
        if (done_.empty()) return nullptr;
        Job* job = done_.front();
        done_.pop_front();
        running_--;
        return job;
    }

    const Layout layout;
    Input* input;
    const uint64_t count;
    int threads() const { return threads_; }
    uint64_t band_rows() const { return band_rows_; }

  private:
    void work(WorkerState* w) {
        for (;;) {
            Job* job;
            {
                host_threads::Lock held(mutex_);
                while (queue_.empty() && !stopping_) work_ready_.wait(mutex_);
                if (queue_.empty()) return;
                job = queue_.front();
                queue_.pop_front();
            }
            run_job(*this, *job, w);
            {
                host_threads::Lock held(mutex_);
                done_.push_back(job);
            }
            job_done_.notify_one();
        }
    }

    int threads_;
    uint64_t band_rows_;
    std::vector<std::unique_ptr<WorkerState> > states_;
    std::vector<std::unique_ptr<host_threads::Thread> > threads_list_;
    host_threads::Mutex mutex_;
    host_threads::Condition work_ready_, job_done_;
    std::deque<Job*> queue_, done_;
    int running_ = 0;
    bool stopping_ = false;
};

// The picture's bytes read into buffer from position (relative to its
// start); what the input lacks reads as 0.
void read_picture(Engine& e, const Band& band, uint64_t position, unsigned char* buffer, size_t n) {
    const Picture& p = *band.picture;
    size_t got;
    if (p.sequential) {
        const uint64_t from = position - band.raw_begin;
        got = static_cast<size_t>(std::min<uint64_t>(n, band.raw.size() - std::min<uint64_t>(from, band.raw.size())));
        if (got) memcpy(buffer, band.raw.data() + from, got);
    } else if (p.spool) {
        got = p.spool->read_at(position, buffer, n);
    } else {
        got = e.input->read_at(p.start + position, buffer, n);
    }
    if (got < n) memset(buffer + got, 0, n - got);
}

// Decodes a band into lines of the picture's form; a picture of one band
// whose form is not known yet takes the smallest its samples allow.
void fill_band(Engine& e, Band& band, WorkerState* w, bool analyse) {
    const Layout& l = e.layout;
    const Picture& p = *band.picture;
    const bool find_form = !p.form_known;
    band.form = find_form ? l.natural_form() : p.form;
    band.line = png::row_size(l.width, band.form) + 1;
    const size_t rows = static_cast<size_t>(band.end - band.first);
    if (!analyse) band.lines.resize(band.line * rows);
    LineSink sink(band.form, l.width, band.png_first, analyse ? nullptr : band.lines.data(), analyse || find_form);
    RowDecoder decoder(l, w->filler.get());
    decoder.decode(band.first, band.end,
                   [&](uint64_t position, unsigned char* buffer, size_t n) { read_picture(e, band, position, buffer, n); },
                   sink);
    band.samples = sink.samples;
    Bytes().swap(band.raw);
    if (analyse) return;
    const png::Form smallest = png::smallest_form(band.samples, l.has_alpha(), l.rgb);
    if (find_form && smallest != band.form) {
        repack(band.lines, rows, l.width, band.form, smallest);
        band.form = smallest;
        band.line = png::row_size(l.width, smallest) + 1;
    }
    band.ways = png::ways_to_try(band.view(), band.form.bit_depth * band.form.channels,
                                 static_cast<uint64_t>(band.line) * l.height, &w->deflate);
}

// The only band of a picture deflated every way worth trying, the smallest kept.
void deflate_whole(Band& band, WorkerState* w) {
    const png::Lines lines = band.view();
    const int bits_per_pixel = band.form.bit_depth * band.form.channels;
    for (int c = 0; c < png::kCandidates; c++) {
        if (!(band.ways & (1u << c))) continue;
        std::string why;
        png::Deflated result;
        if (!png::deflate_segment(lines, c, nullptr, c, true, bits_per_pixel, result, why, &w->deflate))
            throw Failure{"memory", band.picture->k, why};
        if (band.chosen < 0 || result.bytes.size() < band.tried[band.chosen].bytes.size()) {
            if (band.chosen >= 0) png::Deflated().bytes.swap(band.tried[band.chosen].bytes);
            band.tried[c] = std::move(result);
            band.chosen = c;
        }
    }
}

void run_job(Engine& e, Job& job, WorkerState* w) {
    Band& band = *job.band;
    const uint64_t k = band.picture->k;
    try {
        if (job.kind == kFill || job.kind == kAnalyse) {
            fill_band(e, band, w, job.kind == kAnalyse);
            if (band.whole) deflate_whole(band, w);
            return;
        }
        const png::Lines lines = band.view();
        png::Lines before;
        if (job.previous) before = job.previous->view();
        std::string why;
        png::Deflated result;
        const png::Form& form = band.form;
        if (!png::deflate_segment(lines, job.candidate, job.previous ? &before : nullptr, job.dictionary_candidate,
                                  band.index + 1 == band.picture->bands, form.bit_depth * form.channels, result, why,
                                  &w->deflate))
            throw Failure{"memory", k, why};
        band.tried[job.candidate] = std::move(result);
    } catch (const ReadFailure& f) {
        job.failed = true, job.failure = Failure{"read", k, f.why};
    } catch (const FillFailure& f) {
        job.failed = true, job.failure = Failure{"read", k, f.why};
    } catch (const IndexFailure& f) {
        job.failed = true, job.failure = Failure{"decode", k, f.why(), f.png_row * e.layout.width + f.x};
    } catch (const Failure& f) {
        job.failed = true, job.failure = f;
    } catch (const std::bad_alloc&) {
        job.failed = true, job.failure = Failure{"memory", k, strerror(ENOMEM)};
    }
}

// ---------------------------------------------------------------------------
// A conversion, run on the caller's thread: starts bands as memory allows,
// follows each band through its jobs, and writes the pieces in order.

const size_t kMinSegment = 128 * 1024, kMaxSegment = 1024 * 1024;
const size_t kLinesInFlight = 12 * 1024 * 1024;
// The workers a picture's bands are cut for (the speed goals were met with 6).
const int kCutWorkers = 6;

// The raised error of a callback, kept in the registry until the work has stopped.
struct CallbackError {};

// The FILE* slot of the io library's file at index, or null for any other value.
FILE** io_file(lua_State* L, int index) {
    void* p = lua_touserdata(L, index);
    if (!p || !lua_getmetatable(L, index)) return nullptr;
    lua_getfield(L, LUA_REGISTRYINDEX, LUA_FILEHANDLE);
    const bool file = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return file ? static_cast<FILE**>(p) : nullptr;
}

class Conversion {
  public:
    Conversion(lua_State* L, int pictures, Engine& e) : L_(L), pictures_(pictures), e_(e) {
        const Layout& l = e.layout;
        const size_t line = png::row_size(l.width, l.natural_form()) + 1;
        const double total = static_cast<double>(line) * static_cast<double>(l.height);
        // Two bands a worker; a picture that tries every way in each band
        // (png::kSmallPicture) has jobs enough in one band for every two
        // workers, and each band fewer is a segment's block and flush less.
        // Cut as for kCutWorkers whatever the machine: the same picture gives
        // the same file on every machine.
        const double bands = total <= static_cast<double>(png::kSmallPicture) ? kCutWorkers / 2 : 2 * kCutWorkers;
        segment_ = static_cast<size_t>(std::min<double>(kMaxSegment, std::max<double>(kMinSegment, total / bands)));
        window_ = std::max<size_t>(2, std::min<size_t>(static_cast<size_t>(4 * e.threads()), kLinesInFlight / segment_));
        total_bytes_ = l.span() * (e.count - 1) + l.need();
    }

    ~Conversion() {
        for (auto& p : active_) luaL_unref(L_, LUA_REGISTRYINDEX, p->out_ref);
        luaL_unref(L_, LUA_REGISTRYINDEX, error_ref_);
    }

    // Converts every picture; throws Failure, or CallbackError with the
    // callback's error value at the top of the stack.
    void run() {
        try {
            if (!e_.input->seekable()) skip(e_.layout.offset);
            while (!failed_) {
                start_work();
                Job* job = e_.finished();
                if (!job) {
                    if (next_picture_ == e_.count && active_.empty()) break;
                    throw Failure{"read", next_picture_, "the conversion stalled"};
                }
                std::unique_ptr<Job> held(job);
                handle(*job);
                if (!failed_) write_ready();
            }
        } catch (const Failure& f) {
            fail(f);
        } catch (const ReadFailure& f) {
            fail(Failure{"read", next_picture_ ? next_picture_ - 1 : 0, f.why});
        } catch (const std::bad_alloc&) {
            fail(Failure{"memory", next_picture_ ? next_picture_ - 1 : 0, strerror(ENOMEM)});
        } catch (const CallbackError&) {
            callback_failed_ = true;
        }
        // Whatever failed, the jobs still running end before anything they use goes.
        while (Job* job = e_.finished()) {
            if (job->failed) fail(job->failure);
            delete job;
        }
        if (callback_failed_) {
            lua_rawgeti(L_, LUA_REGISTRYINDEX, error_ref_);
            throw CallbackError{};
        }
        if (failed_) throw failure_;
        report_progress(true);
    }

  private:
    void fail(const Failure& f) {
        // An index past the palette gives way to one met before it in the picture's order.
        if (!failed_ || (failure_.pixel != UINT64_MAX && f.before(failure_))) failure_ = f;
        failed_ = true;
    }

    // Calls the callback pictures[name] with n arguments (pushed after the
    // function) and r results; a raised error stops the conversion.
    void call(const char* name, int n, int r) {
        lua_getfield(L_, pictures_, name);
        lua_insert(L_, -1 - n);
        if (lua_pcall(L_, n, r, 0) != 0) {
            if (!callback_failed_) {
                luaL_unref(L_, LUA_REGISTRYINDEX, error_ref_);
                error_ref_ = luaL_ref(L_, LUA_REGISTRYINDEX);
            } else {
                lua_pop(L_, 1);
            }
            callback_failed_ = true;
            throw CallbackError{};
        }
    }

    void report_progress(bool last) {
        lua_getfield(L_, pictures_, "progress");
        const bool given = !lua_isnil(L_, -1);
        lua_pop(L_, 1);
        const auto now = std::chrono::steady_clock::now();
        if (!given || (!last && now - last_progress_ < std::chrono::milliseconds(100))) return;
        last_progress_ = now;
        lua_pushnumber(L_, static_cast<lua_Number>(last ? total_bytes_ : done_bytes_));
        lua_pushnumber(L_, static_cast<lua_Number>(total_bytes_));
        call("progress", 2, 0);
    }

    // Reads and drops n bytes of an input read in order.
    void skip(uint64_t n) {
        Bytes buffer(static_cast<size_t>(std::min<uint64_t>(n, 1 << 20)));
        while (n > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n, buffer.size()));
            if (e_.input->read_next(buffer.data(), want) < want) return;
            n -= want;
        }
    }

    void open_picture() {
        const Layout& l = e_.layout;
        std::unique_ptr<Picture> p(new Picture());
        p->k = next_picture_++;
        p->start = l.offset + p->k * l.span();
        const size_t line = png::row_size(l.width, l.natural_form()) + 1;
        const uint64_t unit = l.row_unit();
        uint64_t rows = e_.band_rows() ? e_.band_rows() : (segment_ + line - 1) / line;
        rows = std::min(l.height, std::max<uint64_t>(unit, (rows + unit - 1) / unit * unit));
        p->band_rows = rows;
        p->bands = static_cast<size_t>((l.height + rows - 1) / rows);
        // A last band of under an eighth of a band's rows joins the one
        // before: each segment costs a block of its own and a flush, which on
        // a sparse picture outweighs a few rows (GNOME's symbolic wallpaper
        // at 1024 x 1024, 1 bpp: 1,017 rows and 7 in two segments, 232 bytes
        // against Pillow's 207).
        const uint64_t rest = l.height % rows;
        if (!e_.band_rows() && p->bands > 1 && rest != 0 && rest < rows / 8) p->bands--;
        p->single = p->bands == 1;
        const bool more = p->k + 1 < e_.count;
        if (!e_.input->seekable()) {
            if ((l.flipy || !l.rows_together()) && !p->single) {
                // Rows bottom first (or columns, or whole planes) from a
                // stream: the picture is held in a temporary file, and its
                // bands read from there, top first.
                p->spool.reset(new Spool());
                Bytes buffer(1 << 20);
                for (uint64_t left = l.need(); left > 0;) {
                    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
                    const size_t got = e_.input->read_next(buffer.data(), want);
                    p->spool->append(buffer.data(), got);
                    left -= want;
                    if (got < want) break;
                }
                if (more) skip(l.span() - l.need());
            } else {
                p->sequential = true;
            }
        }
        if (!l.may_shrink()) {
            p->form = l.natural_form();
            p->form_known = true;
        } else if (!p->single) {
            // A picture of several bands is looked at first where it can be
            // read again; one read in order is written in its layout's form.
            p->analysing = !p->sequential;
            p->form = l.natural_form();
            p->form_known = p->sequential;
        }
        active_.push_back(std::move(p));
    }

    // The band of picture p at PNG position j.
    Band* make_band(Picture& p, size_t j) {
        const Layout& l = e_.layout;
        std::unique_ptr<Band> b(new Band());
        b->picture = &p;
        b->index = j;
        const uint64_t i = l.flipy ? p.bands - 1 - j : j;
        b->first = i * p.band_rows;
        b->end = i + 1 == p.bands ? l.height : b->first + p.band_rows;
        b->png_first = l.flipy ? l.height - b->end : b->first;
        b->raw_begin = l.rows_begin(b->first);
        if (p.sequential) {
            const uint64_t end = l.rows_end(b->end);
            b->raw.resize(static_cast<size_t>(end - b->raw_begin));
            const size_t got = e_.input->read_next(b->raw.data(), b->raw.size());
            if (got < b->raw.size()) memset(b->raw.data() + got, 0, b->raw.size() - got);
            if (b->end == l.height && p.k + 1 < e_.count) skip(l.span() - l.need());
        }
        return b.release();
    }

    void post(JobKind kind, Band* band, const Band* previous = nullptr, int candidate = 0, int dictionary = 0,
              bool redo = false) {
        std::unique_ptr<Job> job(new Job());
        job->kind = kind;
        job->band = band;
        job->previous = previous;
        job->candidate = candidate;
        job->dictionary_candidate = dictionary;
        job->redo = redo;
        band->uses++;
        if (previous) const_cast<Band*>(previous)->uses++;
        e_.post(job.release());
    }

    void start_work() {
        while (!failed_ && in_flight_ < window_) {
            Picture* p = active_.empty() ? nullptr : active_.back().get();
            if (!p || (!p->analysing && p->next_band == p->bands)) {
                if (next_picture_ == e_.count) return;
                open_picture();
                continue;
            }
            if (p->analysing) {
                if (p->analysis_next == p->bands) return;
                Band* b = make_band(*p, p->analysis_next++);
                p->analysis_running++;
                analysed_.emplace_back(b);
                post(kAnalyse, b);
            } else {
                Band* b = make_band(*p, p->next_band++);
                p->live.emplace_back(b);
                // A picture of one band in a run of more pictures than
                // workers: its ways one after another in its fill job, the
                // pictures keeping the workers busy, and one job a picture
                // for this thread to follow instead of one and one a way.
                b->whole = p->single && e_.count > static_cast<uint64_t>(e_.threads());
                post(kFill, b);
            }
            in_flight_++;
        }
    }

    Band* neighbour(Band& b, int step) {
        Picture& p = *b.picture;
        if (p.live.empty()) return nullptr;
        const long long at = static_cast<long long>(b.index) - static_cast<long long>(p.live.front()->index) + step;
        if (at < 0 || at >= static_cast<long long>(p.live.size())) return nullptr;
        return p.live[static_cast<size_t>(at)].get();
    }

    void handle(Job& job) {
        Band& b = *job.band;
        Picture& p = *b.picture;
        b.uses--;
        if (job.previous) const_cast<Band*>(job.previous)->uses--;
        if (job.failed) {
            fail(job.failure);
            return;
        }
        switch (job.kind) {
        case kAnalyse: {
            p.analysed.merge(b.samples);
            p.analysis_running--;
            in_flight_--;
            for (auto it = analysed_.begin(); it != analysed_.end(); ++it)
                if (it->get() == &b) {
                    analysed_.erase(it);
                    break;
                }
            const png::Form smallest = png::smallest_form(p.analysed, e_.layout.has_alpha(), e_.layout.rgb);
            // The layout's own form can't shrink further: no need to look on.
            if (smallest == e_.layout.natural_form()) p.analysis_next = p.bands;
            if (p.analysis_next == p.bands && p.analysis_running == 0) {
                p.form = smallest;
                p.form_known = true;
                p.analysing = false;
            }
            return;
        }
        case kFill:
            b.filled = true;
            if (p.single) p.form = b.form, p.form_known = true;
            if (b.whole) {
                b.deflating = true;
                make_final(b);
                return;
            }
            start_deflate(b);
            return;
        case kDeflate:
            if (job.redo) {
                make_final(b);
                return;
            }
            if (--b.pending == 0) choose(b);
            return;
        }
    }

    // Deflating a band reads the band above too (its last rows prime the
    // dictionary, and its own row above when it is short), so a band starts
    // only after the one above it has started and its row above is set.
    void start_deflate(Band& b) {
        Band* previous = neighbour(b, -1);
        if (!b.filled || b.deflating || (b.index > 0 && !(previous && previous->deflating))) return;
        b.deflating = true;
        if (previous) {
            const size_t row = previous->line - 1;
            b.above.assign(previous->lines.end() - static_cast<long>(row), previous->lines.end());
        }
        b.pending = 0;
        for (int c = 0; c < png::kCandidates; c++) b.pending += (b.ways >> c) & 1;
        for (int c = 0; c < png::kCandidates; c++) {
            if (!(b.ways & (1u << c))) continue;
            // The guess, even where the band above has chosen already: a choice
            // that depended on which thread came first would change the file.
            b.primed[c] = !previous ? c : png::likely_way(previous->ways, c);
            post(kDeflate, &b, previous, c, b.primed[c]);
        }
        if (Band* next = neighbour(b, 1)) start_deflate(*next);
    }

    // Every way tried: the smallest, deflated again against the piece that
    // really comes before it where that one chose another way.
    void choose(Band& b) {
        if (!b.deflating || b.pending != 0 || b.chosen >= 0) return;
        Band* previous = neighbour(b, -1);
        if (b.index > 0 && !(previous && previous->final)) return;
        int best = -1;
        for (int c = 0; c < png::kCandidates; c++)
            if ((b.ways & (1u << c)) && (best < 0 || b.tried[c].bytes.size() < b.tried[best].bytes.size())) best = c;
        b.chosen = best;
        for (int c = 0; c < png::kCandidates; c++)
            if (c != best) png::Deflated().bytes.swap(b.tried[c].bytes);
        if (previous && previous->chosen != b.primed[best]) {
            post(kDeflate, &b, previous, best, previous->chosen, true);
            return;
        }
        make_final(b);
    }

    void make_final(Band& b) {
        b.final = true;
        if (Band* next = neighbour(b, 1)) choose(*next);
    }

    void write(Picture& p, const Bytes& bytes) {
        if (fwrite(bytes.data(), 1, bytes.size(), p.out) != bytes.size())
            throw Failure{"write", p.k, strerror(errno ? errno : EIO)};
    }

    void write_ready() {
        for (size_t i = 0; i < active_.size();) {
            Picture& p = *active_[i];
            while (!p.live.empty()) {
                Band* b = neighbour(*p.live.front(), static_cast<int>(p.written - p.live.front()->index));
                if (!b || !b->final || b->written) break;
                write_band(p, *b);
            }
            // A band goes once written and the band after it holds its final piece.
            while (!p.live.empty() && p.live.front()->written && p.live.front()->uses == 0) {
                Band* next = p.live.size() > 1 ? p.live[1].get() : nullptr;
                const bool last = p.live.front()->index + 1 == p.bands;
                if (!last && !(next && next->final)) break;
                p.live.pop_front();
                in_flight_--;
            }
            if (p.done && p.live.empty()) {
                luaL_unref(L_, LUA_REGISTRYINDEX, p.out_ref);
                active_.erase(active_.begin() + static_cast<long>(i));
                continue;
            }
            i++;
        }
        report_progress(false);
    }

    void write_band(Picture& p, Band& b) {
        const png::Deflated& piece = b.tried[b.chosen];
        const bool first = b.index == 0, last = b.index + 1 == p.bands;
        if (first) {
            lua_pushnumber(L_, static_cast<lua_Number>(p.k));
            call("open", 1, 1);
            FILE** slot = io_file(L_, -1);
            if (!slot || !*slot) {
                lua_pop(L_, 1);
                throw Failure{"write", p.k, "open gave no open file"};
            }
            p.out = *slot;
            p.out_ref = luaL_ref(L_, LUA_REGISTRYINDEX);
        }
        Bytes out;
        if (first) png::start_png(out, static_cast<uint32_t>(e_.layout.width), static_cast<uint32_t>(e_.layout.height), p.form);
        p.adler = png::combine_adler(p.adler, piece.adler, piece.length);
        png::add_idat(out, piece.bytes, first, last, p.adler);
        if (last) png::end_png(out);
        write(p, out);
        b.written = true;
        p.written++;
        const Layout& l = e_.layout;
        done_bytes_ += l.bytes_of_rows(b.first, b.end);
        if (!last) return;
        if (fflush(p.out) != 0) throw Failure{"write", p.k, strerror(errno ? errno : EIO)};
        p.done = true;
        lua_pushnumber(L_, static_cast<lua_Number>(p.k));
        lua_rawgeti(L_, LUA_REGISTRYINDEX, p.out_ref);
        call("done", 2, 0);
    }

    lua_State* L_;
    int pictures_;
    Engine& e_;
    std::deque<std::unique_ptr<Picture> > active_;
    std::vector<std::unique_ptr<Band> > analysed_;
    uint64_t next_picture_ = 0;
    size_t in_flight_ = 0, window_ = 2, segment_ = kMinSegment;
    bool failed_ = false, callback_failed_ = false;
    Failure failure_{"read", 0, ""};
    int error_ref_ = LUA_NOREF;
    uint64_t done_bytes_ = 0, total_bytes_ = 0;
    std::chrono::steady_clock::time_point last_progress_{};
};

// ---------------------------------------------------------------------------
// The script functions

void push_failure(lua_State* L, const Failure& f) {
    lua_createtable(L, 0, 3);
    lua_pushstring(L, f.stage);
    lua_setfield(L, -2, "stage");
    lua_pushnumber(L, static_cast<lua_Number>(f.picture));
    lua_setfield(L, -2, "picture");
    lua_pushstring(L, f.reason.c_str());
    lua_setfield(L, -2, "reason");
}

int whole_field(lua_State* L, int table, const char* key, int fallback) {
    lua_getfield(L, table, key);
    const lua_Number n = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : fallback;
    // Past an int, or NaN: 0, which each caller refuses or takes as its default.
    const lua_Number most = 2147483647.0;
    const int v = n >= -most && n <= most ? static_cast<int>(n) : 0;
    lua_pop(L, 1);
    return v;
}

// Runs body; a C++ failure becomes a Lua error raised after every C++ object
// of the call has gone (see include/vormet/Lua.h).
template <class Body> int guarded(lua_State* L, Body&& body) {
    int results = 0;
    enum { kNone, kFailure, kMessage, kValue } raised = kNone;
    {
        std::string message;
        try {
            results = body();
        } catch (const Failure& f) {
            push_failure(L, f);
            raised = kFailure;
        } catch (const LayoutError& e) {
            message = e.why;
            raised = kMessage;
        } catch (const CallbackError&) {
            raised = kValue;
        } catch (const std::bad_alloc&) {
            push_failure(L, Failure{"memory", 0, strerror(ENOMEM)});
            raised = kFailure;
        }
        if (raised == kMessage) lua_pushstring(L, message.c_str());
    }
    if (raised != kNone) return lua_error(L);
    return results;
}

// tesmo.rawconvert(layout, source, pictures)
int rawconvert(lua_State* L) {
    luaL_checktype(L, 2, LUA_TTABLE);
    luaL_checktype(L, 3, LUA_TTABLE);
    return guarded(L, [L]() -> int {
        const int count = whole_field(L, 3, "count", 1);
        const Layout l = read_layout(L, 1, static_cast<uint64_t>(std::max(count, 1)));
        const int threads = whole_field(L, 3, "threads", 0);
        const int band_rows = whole_field(L, 3, "band_rows", 0);
        if (count < 1) throw LayoutError{"pictures.count must be a whole number from 1"};
        std::string plugin, entry;
        if (!remembered_plugin(plugin, entry)) throw Failure{"read", 0, "no plug-in was loaded to decode with"};
        std::unique_ptr<Input> input;
        lua_getfield(L, 2, "path");
        const char* path = lua_tostring(L, -1);
        lua_pop(L, 1);
        try {
            if (path) {
                input.reset(open_file_input(path));
            } else {
                lua_getfield(L, 2, "file");
                FILE** slot = io_file(L, -1);
                lua_pop(L, 1);
                if (!slot) throw LayoutError{"source needs a path or an open io file"};
                if (!*slot) throw ReadFailure{"the source file is closed"};
                input.reset(stream_input(*slot));
            }
        } catch (const ReadFailure& f) {
            throw Failure{"read", 0, f.why};
        }
        const int n = threads > 0 ? std::min(threads, 64) : std::min(host_threads::cores(), 32);
        Engine e(l, input.get(), static_cast<uint64_t>(count), n, static_cast<uint64_t>(std::max(0, band_rows)));
        // Small runs need fewer workers than the machine has cores.
        const uint64_t pixels = l.width * l.height * static_cast<uint64_t>(count);
        const int workers = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(n), std::max<uint64_t>(1, pixels / 16384)));
        e.start_workers(workers, plugin, entry);
        Conversion c(L, 3, e);
        c.run();
        return 0;
    });
}

// tesmo.rawdecode(layout, bytes): the picture whose first byte is the first
// of bytes, as an im image; bytes missing at the end read as 0.
int rawdecode(lua_State* L) {
    size_t size;
    const char* bytes = luaL_checklstring(L, 2, &size);
    lua_getglobal(L, "tesmop");
    if (lua_istable(L, -1)) lua_getfield(L, -1, "cppmodule");
    if (lua_istable(L, -1)) lua_getfield(L, -1, "imageFromHandle");
    if (!lua_isfunction(L, -1)) return luaL_error(L, "tesmop.cppmodule.imageFromHandle is missing: no plug-in loaded");
    lua_replace(L, 3);
    lua_settop(L, 3);
    return guarded(L, [&]() -> int {
        // A single picture: a gap, which only runs have, is let through.
        const Layout l = read_layout(L, 1, 2);
        if (static_cast<double>(l.width) * static_cast<double>(l.height) * 4 > 2147483647.0)
            throw LayoutError{"a picture of that size does not fit in an image"};
        const bool grey16 = l.grey16();
        imImage* image = imImageCreate(static_cast<int>(l.width), static_cast<int>(l.height), grey16 ? IM_GRAY : IM_RGB,
                                       grey16 ? IM_USHORT : IM_BYTE);
        if (!image) throw std::bad_alloc();
        imlua_pushimage(L, image);  // owned by the script value from here
        if (l.has_alpha() && !imImageAddAlpha(image)) throw std::bad_alloc();
        lua_pushvalue(L, 3);
        Filler filler(L);
        ImageSink sink(image);
        RowDecoder decoder(l, &filler);
        try {
            decoder.decode(0, l.height,
                           [&](uint64_t position, unsigned char* buffer, size_t n) {
                               const size_t got = position < size ? std::min<size_t>(n, size - static_cast<size_t>(position)) : 0;
                               if (got) memcpy(buffer, bytes + position, got);
                               memset(buffer + got, 0, n - got);
                           },
                           sink);
        } catch (const FillFailure& f) {
            throw LayoutError{f.why};
        } catch (const IndexFailure& f) {
            throw LayoutError{f.why()};
        }
        return 1;
    });
}

const luaL_Reg kFunctions[] = {{"rawconvert", rawconvert}, {"rawdecode", rawdecode}, {nullptr, nullptr}};

}  // namespace

void register_engine(lua_State* L) {
    register_layouts(L);
    for (const luaL_Reg* f = kFunctions; f->name; f++) {
        lua_pushcfunction(L, f->func);
        lua_setfield(L, -2, f->name);
    }
}

}  // namespace tesmo
