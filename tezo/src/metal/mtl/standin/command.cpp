// Command queues, command buffers and compute encoders of the stand-in device. Each queue has
// one thread that runs its committed command buffers in the order they were enqueued; a
// dispatch runs on the simulator, and the first problem with a dispatch (an unbound argument,
// a constant shorter than the kernel reads, a misaligned buffer, a threadgroup beyond the
// limits, a failure inside the kernel) ends its command buffer in the error status.
#include "metal/mtl/standin/objects.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tezo::mtl::standin {

namespace {

// One argument slot as the encoder last left it. The buffer is a plain pointer that is not
// retained, so the caller has to keep it alive until the command buffer has ended.
struct slot_binding {
    enum kind_t : uint8_t { none, buffer, bytes } kind = none;
    const buffer_impl * buf = nullptr;
    uint64_t offset = 0;  // in buf, or in the command buffer's byte arena
    uint64_t length = 0;  // of the inline bytes
};

// A copy of the encoder's state at the moment of a dispatch, so a slot bound again afterwards
// changes later dispatches only. The pipeline is not retained either.
struct dispatch_cmd {
    pipeline_impl * pipeline;
    slot_binding slots[max_buffer_slots];
    uint64_t tg_length[max_threadgroup_slots];
    size3 grid;
    size3 threads;
};

class queue_impl;

// The status moves forward only: not_enqueued, enqueued, committed, scheduled, then completed or
// error. The recorded commands need no lock of their own, because commit() sets the status under
// mutex_ and the queue's thread sees it under the same mutex before it reads them.
class command_buffer_impl : public command_buffer {
public:
    explicit command_buffer_impl(queue_impl * queue);
    ~command_buffer_impl() override;

    void enqueue() override;
    compute_command_encoder * compute_command_encoder_with_descriptor(dispatch_type type) override;
    void commit() override;
    void wait_until_completed() override;
    command_buffer_status status() const override;
    const error * get_error() const override;

    // For the encoder and the queue.
    void record(const dispatch_cmd & cmd) { commands_.push_back(cmd); }
    uint64_t store_bytes(const void * bytes, size_t length);
    // Keeps the first problem only; an empty string means none. The encoder's methods return
    // nothing, so the problem waits here until execute() turns it into the error status.
    void encode_error(const std::string & why) {
        if (encode_error_.empty()) {
            encode_error_ = why;
        }
    }
    void execute();

private:
    void finish(command_buffer_status status, const std::string & why);

    // Not retained: the queue must still exist when enqueue() or commit() is called.
    queue_impl * queue_;
    // Written while encoding (one thread), read by the queue's thread after commit.
    std::vector<dispatch_cmd> commands_;
    // Slots refer to the arena by offset rather than address, because a later set_bytes can make
    // the vector grow and move.
    std::vector<unsigned char> arena_;
    std::string encode_error_;

    mutable std::mutex mutex_;
    // guarded by mutex_
    command_buffer_status status_ = command_buffer_status::not_enqueued;
    class error * error_ = nullptr;
    std::condition_variable done_cv_;
};

// The queue's thread takes a command buffer's mutex, through status(), while it holds the queue's
// own. A command buffer therefore lets go of its mutex before it calls the queue; locking in the
// other order could deadlock.
class queue_impl : public command_queue {
public:
    queue_impl() : thread_([this] { run(); }) {}
    // join() lets a command buffer that is already running finish. Those still in the deque are
    // released without being run, whether committed or not.
    ~queue_impl() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        for (command_buffer_impl * cb : queue_) {
            cb->release();
        }
    }

    command_buffer * command_buffer_with_unretained_references() override { return new command_buffer_impl(this); }

    // The reference taken here belongs to the deque entry. run() gives it back after execution, or
    // the destructor does for an entry that was not run, so the caller may release a buffer right
    // after committing it.
    void enqueue(command_buffer_impl * cb) {
        cb->retain();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(cb);
        }
        cv_.notify_all();
    }

    // The status changed under the command buffer's mutex, not this one. Taking this one for a
    // moment means the thread is either yet to check the status or already asleep; otherwise the
    // notification could fall between its check and its sleep and be lost.
    void committed() {
        { std::lock_guard<std::mutex> lock(mutex_); }
        cv_.notify_all();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // Looking only at the front keeps the order of enqueueing: with A enqueued before B
            // and only B committed, the thread sleeps until A is committed too.
            cv_.wait(lock, [this] { return stop_ || (!queue_.empty() && queue_.front()->status() == command_buffer_status::committed); });
            if (stop_) {
                return;
            }
            command_buffer_impl * cb = queue_.front();
            queue_.pop_front();
            // Unlocked during the run, so that other threads can enqueue and commit meanwhile.
            lock.unlock();
            cb->execute();
            cb->release();
            lock.lock();
        }
    }

    std::mutex mutex_;
    // guarded by mutex_
    std::deque<command_buffer_impl *> queue_;  // enqueued, not yet run; each holds a reference
    bool stop_ = false;
    std::condition_variable cv_;  // a buffer was enqueued or committed, or stop
    // Declared last and so constructed last: run() starts at once and uses the members above.
    std::thread thread_;
};

// Bindings, threadgroup lengths and the pipeline persist from one dispatch to the next until they
// are set again. The reference to the command buffer keeps it alive as long as the encoder.
class encoder_impl : public compute_command_encoder {
public:
    explicit encoder_impl(command_buffer_impl * cb) : cb_(cb) {
        cb_->retain();
        for (uint64_t & l : tg_length_) {
            l = 0;
        }
    }
    ~encoder_impl() override { cb_->release(); }

    void set_compute_pipeline_state(compute_pipeline_state * pipeline) override {
        pipeline_ = static_cast<pipeline_impl *>(pipeline);
    }

    void set_buffer(buffer * buf, uint64_t offset, uint32_t index) override {
        if (!check_slot(index, max_buffer_slots, "buffer")) {
            return;
        }
        slot_binding & s = slots_[index];
        // Clearing drops whatever was bound before, so a null buf leaves the slot unbound;
        // run_command() reports that only if the pipeline has an argument there.
        s = {};
        if (buf != nullptr) {
            s.kind = slot_binding::buffer;
            s.buf = static_cast<const buffer_impl *>(buf);
            s.offset = offset;
        }
    }

    void set_bytes(const void * bytes, size_t length, uint32_t index) override {
        if (!check_slot(index, max_buffer_slots, "buffer")) {
            return;
        }
        slot_binding & s = slots_[index];
        s.kind = slot_binding::bytes;
        s.buf = nullptr;
        s.offset = cb_->store_bytes(bytes, length);
        s.length = length;
    }

    void set_threadgroup_memory_length(size_t length, uint32_t index) override {
        if (check_slot(index, max_threadgroup_slots, "threadgroup memory")) {
            tg_length_[index] = length;
        }
    }

    // Records the dispatch without running it. A refused dispatch is not recorded, and its error
    // keeps the whole command buffer from running.
    void dispatch_threadgroups(size3 threadgroups, size3 threads_per_threadgroup) override {
        if (ended_) {
            cb_->encode_error("a dispatch after the end of encoding");
            return;
        }
        if (pipeline_ == nullptr) {
            cb_->encode_error("a dispatch without a pipeline");
            return;
        }
        dispatch_cmd cmd;
        cmd.pipeline = pipeline_;
        memcpy(cmd.slots, slots_, sizeof(slots_));
        memcpy(cmd.tg_length, tg_length_, sizeof(tg_length_));
        cmd.grid = threadgroups;
        cmd.threads = threads_per_threadgroup;
        cb_->record(cmd);
    }

    void push_debug_group(const char *) override { depth_++; }
    void pop_debug_group() override {
        // The test sees the depth before the decrement: a pop at depth 0 takes it to -1, is noted
        // as an error, and the depth is put back to 0.
        if (depth_-- == 0) {
            cb_->encode_error("a debug group popped that was not pushed");
            depth_ = 0;
        }
    }
    void end_encoding() override { ended_ = true; }

private:
    bool check_slot(uint32_t index, uint32_t limit, const char * what) {
        if (index >= limit) {
            cb_->encode_error(std::string(what) + " slot " + std::to_string(index) + " does not exist");
            return false;
        }
        return true;
    }

    command_buffer_impl * cb_;
    pipeline_impl * pipeline_ = nullptr;
    slot_binding slots_[max_buffer_slots];
    uint64_t tg_length_[max_threadgroup_slots];
    int depth_ = 0;
    bool ended_ = false;
};

command_buffer_impl::command_buffer_impl(queue_impl * queue) : queue_(queue) {}

command_buffer_impl::~command_buffer_impl() { mtl::release(error_); }

uint64_t command_buffer_impl::store_bytes(const void * bytes, size_t length) {
    // Rounds up to a multiple of 16, so each block starts at a 16-byte step from the arena's
    // start: after 20 bytes the next block begins at (20 + 15) / 16 * 16 = 32.
    const uint64_t offset = (arena_.size() + 15) / 16 * 16;
    arena_.resize(offset + length);
    // memcpy must not be given a null pointer, even for zero bytes.
    if (length > 0) {
        memcpy(arena_.data() + offset, bytes, length);
    }
    return offset;
}

// Only the first call gives the buffer its place in the queue; later ones see another status and
// return.
void command_buffer_impl::enqueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ != command_buffer_status::not_enqueued) {
            return;
        }
        status_ = command_buffer_status::enqueued;
    }
    queue_->enqueue(this);
}

compute_command_encoder * command_buffer_impl::compute_command_encoder_with_descriptor(dispatch_type) {
    // Every dispatch of the stand-in sees the ones before it, the serial order.
    return new encoder_impl(this);
}

// A buffer not yet enqueued takes its place in the queue now; one enqueued earlier keeps the place
// it has. A second commit finds a later status and does nothing.
void command_buffer_impl::commit() {
    enqueue();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ != command_buffer_status::enqueued) {
            return;
        }
        status_ = command_buffer_status::committed;
    }
    queue_->committed();
}

void command_buffer_impl::wait_until_completed() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait(lock, [this] {
        return status_ == command_buffer_status::completed || status_ == command_buffer_status::error;
    });
}

command_buffer_status command_buffer_impl::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

// Null until the buffer has ended in error. The object belongs to the command buffer, so the
// pointer is good only as long as that is.
const error * command_buffer_impl::get_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void command_buffer_impl::finish(command_buffer_status status, const std::string & why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        if (status == command_buffer_status::error) {
            error_ = new class error(why);
        }
    }
    // Notifying after the unlock is possible because the queue's reference keeps this object alive
    // until execute() has returned, even if a woken waiter releases its own.
    done_cv_.notify_all();
}

std::mutex observer_mutex;
std::function<void(const dispatch_record &)> observer;  // guarded by observer_mutex

// The observer runs with observer_mutex held, so it must not call standin_set_dispatch_observer
// itself. The memory it is told is the plain sum of the lengths: 20 and 4 give 24, though
// run_command() lays them out in 48.
void observe(const dispatch_cmd & cmd) {
    std::lock_guard<std::mutex> lock(observer_mutex);
    if (!observer) {
        return;
    }
    dispatch_record r{ cmd.pipeline->name_, cmd.grid, cmd.threads, 0 };
    for (uint32_t k = 0; k < cmd.pipeline->n_threadgroup_slots_; k++) {
        r.threadgroup_memory += cmd.tg_length[k];
    }
    observer(r);
}

// The checks of one dispatch and its run; false with the reason.
bool run_command(const dispatch_cmd & cmd, const std::vector<unsigned char> & arena, std::string & why) {
    // Comes before the checks, so the observer also hears of dispatches that are then refused or
    // have nothing to run.
    observe(cmd);
    const pipeline_impl & p = *cmd.pipeline;
    const std::string who = p.name_ + ": ";
    const uint64_t nt = cmd.threads.x * cmd.threads.y * cmd.threads.z;
    if (nt > p.max_threads_) {
        why = who + std::to_string(nt) + " threads per threadgroup exceed the pipeline's " + std::to_string(p.max_threads_);
        return false;
    }
    // An empty dispatch succeeds before its arguments are looked at, so an unbound slot goes
    // unreported here.
    if (nt == 0 || cmd.grid.x * cmd.grid.y * cmd.grid.z == 0) {
        return true;  // nothing to run
    }

    uint64_t tg_offset[max_threadgroup_slots];
    uint64_t tg_size = 0;
    for (uint32_t k = 0; k < p.n_threadgroup_slots_; k++) {
        if (cmd.tg_length[k] == 0) {
            why = who + "threadgroup memory slot " + std::to_string(k) + " has no length";
            return false;
        }
        // Slots lie one after another, each rounded up to 16 bytes: lengths 20 and 4 get offsets 0
        // and 32, and a total of 48. The limit is compared with this rounded total.
        tg_offset[k] = tg_size;
        tg_size += (cmd.tg_length[k] + 15) / 16 * 16;
    }
    if (tg_size > p.max_threadgroup_memory_) {
        why = who + std::to_string(tg_size) + " bytes of threadgroup memory exceed the device's " +
              std::to_string(p.max_threadgroup_memory_);
        return false;
    }

    const size_t n = p.bindings_.size();
    // Indexed by kernel parameter, not by slot. Entries for threadgroup memory and index
    // parameters stay null here; run_groups() fills in the threadgroup addresses for each worker.
    std::vector<void *> args(n > 0 ? n : 1, nullptr);
    for (size_t i = 0; i < n; i++) {
        const binding & b = p.bindings_[i];
        if (b.kind != binding::buffer_slot) {
            continue;
        }
        const slot_binding & s = cmd.slots[b.slot];
        const std::string where = "argument " + std::to_string(b.slot);
        unsigned char * addr = nullptr;
        uint64_t available = 0;
        if (s.kind == slot_binding::none) {
            why = who + where + " is not bound";
            return false;
        }
        if (s.kind == slot_binding::buffer) {
            // Has to precede the subtraction below, which is unsigned and would wrap. An offset
            // equal to the length passes and leaves 0 bytes available.
            if (s.offset > s.buf->length()) {
                why = who + where + ": the offset lies past the buffer's end";
                return false;
            }
            addr = (unsigned char *) s.buf->contents() + s.offset;
            available = s.buf->length() - s.offset;
        } else {
            addr = const_cast<unsigned char *>(arena.data()) + s.offset;
            available = s.length;
        }
        // Only references have a known size to compare: at offset 24 of a 32-byte buffer 8 bytes
        // remain, too few for a 16-byte constant. Arguments that are not references pass whatever
        // their length.
        if (b.reference && available < b.size) {
            why = who + where + " holds " + std::to_string(available) + " bytes, the kernel reads " + std::to_string(b.size);
            return false;
        }
        if ((uintptr_t) addr % b.align != 0) {
            why = who + where + " is not aligned to " + std::to_string(b.align) + " bytes";
            return false;
        }
        args[i] = addr;
    }

    // The launch only points at args and tg_offset, which are locals, so they must outlive
    // run_dispatch().
    sim::launch L;
    L.entry = p.entry_;
    L.attrs = p.attrs_.data();
    L.tg_slot = p.tg_slot_.data();
    L.args = args.data();
    L.tg_offset = tg_offset;
    L.tg_size = tg_size;
    L.grid[0] = cmd.grid.x;
    L.grid[1] = cmd.grid.y;
    L.grid[2] = cmd.grid.z;
    L.threads[0] = cmd.threads.x;
    L.threads[1] = cmd.threads.y;
    L.threads[2] = cmd.threads.z;
    L.fibers = p.fibers_;
    std::string message;
    if (!sim::run_dispatch(L, message)) {
        why = who + message;
        return false;
    }
    return true;
}

void command_buffer_impl::execute() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = command_buffer_status::scheduled;
    }
    // A problem found while encoding ends the buffer before its first dispatch, even if earlier
    // dispatches were recorded correctly.
    if (!encode_error_.empty()) {
        finish(command_buffer_status::error, encode_error_);
        return;
    }
    // The first failing dispatch ends the run; those after it are skipped, while what earlier ones
    // wrote stays.
    for (const dispatch_cmd & cmd : commands_) {
        std::string why;
        if (!run_command(cmd, arena_, why)) {
            finish(command_buffer_status::error, why);
            return;
        }
    }
    finish(command_buffer_status::completed, std::string());
}

} // namespace

} // namespace tezo::mtl::standin

namespace tezo::mtl::standin {

command_queue * new_queue() { return new queue_impl(); }

} // namespace tezo::mtl::standin

namespace tezo::mtl {

// Waits for an observer call in progress, so once this returns the previous function is no longer
// running. An empty function turns observing off.
void standin_set_dispatch_observer(std::function<void(const dispatch_record &)> fn) {
    std::lock_guard<std::mutex> lock(standin::observer_mutex);
    standin::observer = std::move(fn);
}

} // namespace tezo::mtl
