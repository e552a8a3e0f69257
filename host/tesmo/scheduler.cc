// SPDX-License-Identifier: MIT
// raw2png's scheduler (scheduler.h): bands, workers, and the PNG files.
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
// engine's own data passes between threads only through the pool's mutex,
// with each job; a picture's encoder, which the workers' deflates share,
// lets a task touch only its own segment's result (png_encoder.h).
// tests/e2e/test_engine.lua runs under ThreadSanitizer to keep it so.

#include "scheduler.h"

#include <assert.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <vormet/Base.h>

#include "engine_input.h"
#include "layout.h"
#include "png_encoder.h"
#include "rows.h"
#include "session.h"
#include "threads.h"

namespace tesmo {

namespace {

// ---------------------------------------------------------------------------
// Pictures, bands and jobs

struct Picture;

// Rows of a picture decoded together: one segment of its PNG's encoder, or
// rows looked at to find the picture's form.
struct Band {
    // A band's life, in this order: its fill job out (or its analysis, which
    // ends it), its lines with the encoder, its piece written.
    enum class Stage { kFilling, kAnalysing, kFilled, kWritten };
    Stage stage = Stage::kFilling;
    Picture* picture = nullptr;
    size_t index = 0;                // in the picture's PNG order
    uint64_t first = 0, end = 0;     // stream rows
    uint64_t png_first = 0;          // the PNG row of its top line
    Bytes raw;                       // its bytes, for an input read in order
    uint64_t raw_begin = 0;          // where raw starts in the picture
    // Filled: lines of the band's form (filter byte 0), what they hold, the
    // ways worth deflating them.
    png::Form form{0, 0, 0};
    Bytes lines;
    size_t line = 0;
    png::Samples samples;
    unsigned ways = 0;
    png::Lines view() const {
        png::Lines v;
        v.data = lines.data();
        v.line = line;
        v.rows = static_cast<size_t>(end - first);
        return v;
    }
};

// Each step of a band's life, checked: a step out of order is a fault of the scheduler.
void advance(Band& b, Band::Stage to) {
    const Band::Stage from = b.stage;
    const bool allowed = (from == Band::Stage::kFilling && (to == Band::Stage::kFilled || to == Band::Stage::kAnalysing)) ||
                         (from == Band::Stage::kFilled && to == Band::Stage::kWritten);
    assert(allowed && "a band's stages go in order");
    (void)allowed;
    b.stage = to;
}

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
    std::unique_ptr<png::SegmentEncoder> encoder;  // once its form is known
    size_t written = 0;           // bands written
    int out_ref = LUA_NOREF;      // the io file from open(k)
    FILE* out = nullptr;
    bool done = false;
};

enum JobKind { kFill, kAnalyse, kDeflate };

struct Job {
    JobKind kind;
    Band* band;
    png::SegmentEncoder::Task task;  // kDeflate
    // A picture of one band: its encoder, made once the fill has found its
    // form; with alone, every way deflated in the fill job.
    bool alone = false;
    std::unique_ptr<png::SegmentEncoder> encoder;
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

// The workers, each with the plug-in in a state of its own, and the one pool
// that runs every job of a conversion: fills, analyses and deflates, of every
// picture of a run.
class Engine {
  public:
    Engine(const Layout& l, Input* input, uint64_t count, int threads, uint64_t band_rows, png::Level level)
        : layout(l), input(input), count(count), level(level), threads_(threads), band_rows_(band_rows),
          pool_([this](Job& job, int worker) { run_job(*this, job, states_[static_cast<size_t>(worker)].get()); }) {}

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
            throw Failure{Failure::Stage::kRead, 0, std::string("can't start the plug-in for a worker: ") + e.what()};
        }
        Base::setverbosity(verbosity);
        if (pool_.start(n) == 0) throw Failure{Failure::Stage::kMake, 0, "can't start a worker thread"};
    }

    void post(Job* job) { pool_.post(job); }
    // The next finished job (waits for one); null when none is running.
    Job* finished() { return pool_.finished(); }

    const Layout layout;
    Input* input;
    const uint64_t count;
    const png::Level level;
    int threads() const { return threads_; }
    uint64_t band_rows() const { return band_rows_; }

  private:
    int threads_;
    uint64_t band_rows_;
    std::vector<std::unique_ptr<WorkerState> > states_;
    host_threads::Pool<Job> pool_;  // after states_: its workers stop before the states go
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
}

// A fill: the band's lines and the ways worth deflating them; a picture of
// one band gets its encoder here, and alone deflates it here too.
void fill_job(Engine& e, Job& job, WorkerState* w) {
    Band& band = *job.band;
    fill_band(e, band, w, job.kind == kAnalyse);
    if (job.kind == kAnalyse) return;
    png::SegmentEncoder* encoder = band.picture->encoder.get();
    if (!encoder) {
        job.encoder.reset(new png::SegmentEncoder(static_cast<uint32_t>(e.layout.width),
                                                  static_cast<uint32_t>(e.layout.height), band.form, 1, e.level));
        encoder = job.encoder.get();
    }
    band.ways = encoder->ways(band.view(), &w->deflate);
    if (job.alone) encoder->encode_alone(band.view(), band.ways, &w->deflate);
}

// Every failure a job can meet, as the failure of its picture: the one place
// a worker catches, since nothing may leave its thread.
void run_job(Engine& e, Job& job, WorkerState* w) {
    const uint64_t k = job.band->picture->k;
    try {
        if (job.kind == kDeflate) job.band->picture->encoder->run(job.task, &w->deflate);
        else fill_job(e, job, w);
    } catch (const ReadFailure& f) {
        job.failed = true, job.failure = Failure{Failure::Stage::kRead, k, f.why};
    } catch (const LayoutError& f) {
        job.failed = true, job.failure = Failure{Failure::Stage::kRead, k, f.why};
    } catch (const IndexFailure& f) {
        job.failed = true, job.failure = Failure{Failure::Stage::kDecode, k, f.why(), f.png_row * e.layout.width + f.x};
    } catch (const png::EncodeFailure& f) {
        job.failed = true, job.failure = Failure{Failure::Stage::kMake, k, f.why};
    } catch (const std::bad_alloc&) {
        job.failed = true, job.failure = Failure{Failure::Stage::kMake, k, strerror(ENOMEM)};
    }
}

// ---------------------------------------------------------------------------
// A conversion, run on the caller's thread as a pipeline: allocate (bands
// started in order, as memory allows), work (fills and deflates on any
// worker), write (each picture's pieces in order, top to bottom).

const size_t kLinesInFlight = 12 * 1024 * 1024;

class Conversion {
  public:
    Conversion(lua_State* L, int pictures, Engine& e) : L_(L), pictures_(pictures), e_(e) {
        const Layout& l = e.layout;
        line_ = png::row_size(l.width, l.natural_form()) + 1;
        const uint64_t rows = png::segment_rows(line_, l.height);
        const size_t segment = static_cast<size_t>(std::min<uint64_t>(1 << 20, std::max<uint64_t>(1, rows * line_)));
        window_ = std::max<size_t>(2, std::min<size_t>(static_cast<size_t>(4 * e.threads()), kLinesInFlight / segment));
        total_bytes_ = l.span() * (e.count - 1) + l.need();
    }

    // Whatever stops the run, the jobs still out end before anything they use goes.
    ~Conversion() {
        while (Job* job = e_.finished()) delete job;
        for (auto& p : active_) luaL_unref(L_, LUA_REGISTRYINDEX, p->out_ref);
    }

    // Converts every picture; throws Failure, or CallbackError with the
    // callback's error value at the top of the stack.
    void run() {
        try {
            if (!e_.input->seekable()) skip(e_.layout.offset);
            for (;;) {
                start_work();
                Job* job = e_.finished();
                if (!job) {
                    if (next_picture_ == e_.count && active_.empty()) break;
                    throw Failure{Failure::Stage::kRead, next_picture_, "the conversion stalled"};
                }
                std::unique_ptr<Job> held(job);
                handle(*job);
                write_ready();
            }
        } catch (const ReadFailure& f) {
            throw Failure{Failure::Stage::kRead, next_picture_ ? next_picture_ - 1 : 0, f.why};
        } catch (const std::bad_alloc&) {
            throw Failure{Failure::Stage::kMake, next_picture_ ? next_picture_ - 1 : 0, strerror(ENOMEM)};
        }
        report_progress(true);
    }

  private:
    // Calls the callback pictures[name] with n arguments (pushed after the
    // function) and r results; a raised error stops the conversion.
    void call(const char* name, int n, int r) {
        lua_getfield(L_, pictures_, name);
        lua_insert(L_, -1 - n);
        if (lua_pcall(L_, n, r, 0) != 0) throw CallbackError{};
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
        const uint64_t unit = l.row_unit();
        uint64_t rows = e_.band_rows() ? std::min(l.height, std::max<uint64_t>(unit, (e_.band_rows() + unit - 1) / unit * unit))
                                       : png::segment_rows(line_, l.height, unit);
        p->band_rows = rows;
        p->bands = png::segment_count(rows, l.height, !e_.band_rows());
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

    void post(JobKind kind, Band* band, const png::SegmentEncoder::Task& task = png::SegmentEncoder::Task()) {
        std::unique_ptr<Job> job(new Job());
        job->kind = kind;
        job->band = band;
        job->task = task;
        // A picture of one band in a run of more pictures than workers: its
        // ways one after another in its fill job, the pictures keeping the
        // workers busy, and one job a picture for this thread to follow
        // instead of one and one a way.
        job->alone = kind == kFill && band->picture->single && e_.count > static_cast<uint64_t>(e_.threads());
        e_.post(job.release());
    }

    // Allocate: bands started in order, pictures opened as the bands run out,
    // while the lines in flight stay within the window.
    void start_work() {
        while (in_flight_ < window_) {
            Picture* p = active_.empty() ? nullptr : active_.back().get();
            if (!p || (!p->analysing && p->next_band == p->bands)) {
                if (next_picture_ == e_.count) return;
                open_picture();
                continue;
            }
            if (p->analysing) {
                if (p->analysis_next == p->bands) return;
                Band* b = make_band(*p, p->analysis_next++);
                advance(*b, Band::Stage::kAnalysing);
                p->analysis_running++;
                analysed_.emplace_back(b);
                post(kAnalyse, b);
            } else {
                if (!p->single && !p->encoder)
                    p->encoder.reset(new png::SegmentEncoder(static_cast<uint32_t>(e_.layout.width),
                                                             static_cast<uint32_t>(e_.layout.height), p->form, p->bands,
                                                             e_.level));
                Band* b = make_band(*p, p->next_band++);
                p->live.emplace_back(b);
                post(kFill, b);
            }
            in_flight_++;
        }
    }

    // The deflates the picture's encoder can start now, on any worker.
    void post_tasks(Picture& p) {
        png::SegmentEncoder::Task t;
        while (p.encoder->next_task(t)) post(kDeflate, p.live[t.segment - p.live.front()->index].get(), t);
    }

    void handle(Job& job) {
        Band& b = *job.band;
        Picture& p = *b.picture;
        if (job.failed) fail(job.failure);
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
            advance(b, Band::Stage::kFilled);
            if (job.encoder) {
                p.form = b.form, p.form_known = true;
                p.encoder = std::move(job.encoder);
            }
            if (!job.alone) p.encoder->add(b.index, b.view(), b.ways);
            post_tasks(p);
            return;
        case kDeflate:
            p.encoder->finish(job.task);
            post_tasks(p);
            return;
        }
    }

    // Stops the run on a job's failure: the jobs still out end, and of
    // the failures among them the one the pictures' order meets first is raised.
    void fail(Failure first) {
        while (Job* job = e_.finished()) {
            std::unique_ptr<Job> held(job);
            if (job->failed && job->failure.before(first)) first = job->failure;
        }
        throw first;
    }

    void write(Picture& p, const Bytes& bytes) {
        if (fwrite(bytes.data(), 1, bytes.size(), p.out) != bytes.size())
            throw Failure{Failure::Stage::kWrite, p.k, strerror(errno ? errno : EIO)};
    }

    // Write: each picture's pieces as they are ready, in order; a band goes
    // once written and the encoder no longer reads its lines.
    void write_ready() {
        for (size_t i = 0; i < active_.size();) {
            Picture& p = *active_[i];
            Bytes piece;
            while (p.encoder && p.encoder->take_piece(piece)) {
                write_band(p, *p.live[p.written - p.live.front()->index], piece);
                piece.clear();
            }
            while (!p.live.empty() && p.live.front()->stage == Band::Stage::kWritten &&
                   !p.encoder->holds(p.live.front()->index)) {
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

    void write_band(Picture& p, Band& b, const Bytes& piece) {
        const bool first = b.index == 0, last = b.index + 1 == p.bands;
        if (first) {
            lua_pushnumber(L_, static_cast<lua_Number>(p.k));
            call("open", 1, 1);
            FILE** slot = io_file(L_, -1);
            if (!slot || !*slot) {
                lua_pop(L_, 1);
                throw Failure{Failure::Stage::kWrite, p.k, "open gave no open file"};
            }
            p.out = *slot;
            p.out_ref = luaL_ref(L_, LUA_REGISTRYINDEX);
        }
        write(p, piece);
        advance(b, Band::Stage::kWritten);
        p.written++;
        const Layout& l = e_.layout;
        done_bytes_ += l.bytes_of_rows(b.first, b.end);
        if (!last) return;
        if (fflush(p.out) != 0) throw Failure{Failure::Stage::kWrite, p.k, strerror(errno ? errno : EIO)};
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
    size_t line_ = 0, in_flight_ = 0, window_ = 2;
    uint64_t done_bytes_ = 0, total_bytes_ = 0;
    std::chrono::steady_clock::time_point last_progress_{};
};

}  // namespace

// The FILE* slot of the io library's file at index, or null for any other value.
FILE** io_file(lua_State* L, int index) {
    void* p = lua_touserdata(L, index);
    if (!p || !lua_getmetatable(L, index)) return nullptr;
    lua_getfield(L, LUA_REGISTRYINDEX, LUA_FILEHANDLE);
    const bool file = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return file ? static_cast<FILE**>(p) : nullptr;
}

void convert(lua_State* L, int pictures, const Layout& l, Input* input, const Run& run) {
    Engine e(l, input, run.count, run.threads, run.band_rows, run.level);
    // Small runs need fewer workers than the machine has cores.
    const uint64_t pixels = l.width * l.height * run.count;
    const int workers =
        static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(run.threads), std::max<uint64_t>(1, pixels / 16384)));
    e.start_workers(workers, run.plugin, run.entry);
    Conversion c(L, pictures, e);
    c.run();
}

}  // namespace tesmo
