// The stand-in device: its configuration, memory, source compiler and pipelines, and the
// process-wide services of the mtl layer (dispatch queues, capture, virtual memory).
#include "metal/mtl/standin/objects.h"

#include "metal/mtl/standin/task_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tezo::mtl {

// fetch_sub returns the count before the subtraction, so 1 means that this call dropped the last
// reference. The acquire-release order makes what other threads wrote before their own release
// visible to the destructor. The object must come from new, and a caller must not touch it after
// giving up its reference.
void object::release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

// ---- virtual memory -------------------------------------------------------------------------

size_t page_size() {
    static const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    return page;
}

// Returns zero-filled pages starting on a page boundary, the alignment new_buffer_no_copy asks
// for. A size of 0, which mmap rejects, and a failed mapping both come back as null, since
// MAP_FAILED itself is not null.
void * vm_allocate(size_t size) {
    if (size == 0) {
        return nullptr;
    }
    void * p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// size must be the one passed to vm_allocate. Null is skipped, so the result of an empty or failed
// allocation can be handed back.
void vm_deallocate(void * ptr, size_t size) {
    if (ptr != nullptr) {
        munmap(ptr, size);
    }
}

// ---- configuration --------------------------------------------------------------------------

namespace {

std::mutex config_mutex;
// guarded by config_mutex
bool config_overridden = false;
standin_config config_override;
// Never reset, so a second bad value later in the process is refused without a message.
bool config_warned = false;

} // namespace

// Writes to config only once a value has matched; on false it is left as it was.
bool standin_parse_family(const char * value, standin_config * config) {
    if (value == nullptr) {
        return false;
    }
    if (strcmp(value, "none") == 0) {
        config->apple_family = 0;
        config->metal3 = false;
        return true;
    }
    if (strcmp(value, "metal3") == 0) {
        config->apple_family = 0;
        config->metal3 = true;
        return true;
    }
    // The order of the tests keeps the reads inside the string: value[6] is looked at only after
    // value[5] proved to be a digit. "apple7" gives family 7 with Metal 3, "apple6" gives family 6
    // without it, and "apple10" fails because value[6] is '0'.
    if (strncmp(value, "apple", 5) == 0 && value[5] >= '1' && value[5] <= '9' && value[6] == '\0') {
        config->apple_family = value[5] - '0';
        config->metal3 = config->apple_family >= 7;
        return true;
    }
    return false;
}

// The lock covers the whole lookup, so an override is read complete and the warning flag is tested
// and set in one step.
bool standin_current_config(standin_config * config) {
    std::lock_guard<std::mutex> lock(config_mutex);
    if (config_overridden) {
        *config = config_override;
        return true;
    }
    const char * value = getenv(standin_env_name);
    if (value == nullptr) {
        return false;
    }
    // Starts from the defaults, so the environment decides only the family fields and nothing the
    // caller had in *config survives a success.
    standin_config c;
    if (!standin_parse_family(value, &c)) {
        if (!config_warned) {
            config_warned = true;
            fprintf(stderr, "%s: unknown GPU family '%s' (apple1 .. apple9, metal3 or none): no stand-in device\n",
                    standin_env_name, value);
        }
        return false;
    }
    *config = c;
    return true;
}

// Keeps a copy, so the caller's object may go away afterwards. Devices that already exist hold
// their own configuration and do not change.
void standin_set_config(const standin_config * config) {
    std::lock_guard<std::mutex> lock(config_mutex);
    config_overridden = config != nullptr;
    if (config != nullptr) {
        config_override = *config;
    }
}

// ---- compiled sources -----------------------------------------------------------------------

namespace {

struct compiled_source {
    const char * text;
    size_t len;
    const sim::kernel_entry * entries;
    size_t n_entries;
};

std::mutex sources_mutex;
std::vector<compiled_source> sources;  // guarded by sources_mutex

bool find_source(const char * text, size_t len, compiled_source * out) {
    std::lock_guard<std::mutex> lock(sources_mutex);
    for (const compiled_source & s : sources) {
        // The length is compared first, so memcmp stays inside both texts. The same address
        // settles the match without reading the bytes; a copy of the text elsewhere matches by
        // content.
        if (s.len == len && (s.text == text || memcmp(s.text, text, len) == 0)) {
            *out = s;
            return true;
        }
    }
    return false;
}

} // namespace

void register_compiled_source(const char * text, size_t len, const sim::kernel_entry * entries, size_t n_entries) {
    std::lock_guard<std::mutex> lock(sources_mutex);
    for (const compiled_source & s : sources) {
        // Duplicates are recognised by address and length, not by content. An equal text at
        // another address gets its own entry, and find_source returns the one registered earlier.
        if (s.text == text && s.len == len) {
            return;
        }
    }
    sources.push_back({ text, len, entries, n_entries });
}

// ---- buffers --------------------------------------------------------------------------------

namespace {
// Every buffer of the stand-in lives in the same (unified) memory, whichever device object
// made it.
std::atomic<uint64_t> allocated_bytes{ 0 };
} // namespace

namespace standin {

// Wraps the caller's memory without copying it and counts its length until the destructor
// subtracts the same amount. Relaxed order is enough because the total is only a figure to report
// and orders no other data.
buffer_impl::buffer_impl(void * ptr, uint64_t length) : ptr_(ptr), length_(length) {
    allocated_bytes.fetch_add(length, std::memory_order_relaxed);
}

buffer_impl::~buffer_impl() { allocated_bytes.fetch_sub(length_, std::memory_order_relaxed); }

} // namespace standin

// ---- library and pipelines ------------------------------------------------------------------

namespace {

class library_impl : public library {
public:
    // Makes a new object on each call, or returns null for a name the library does not hold.
    function * new_function(const char * name) override {
        auto it = functions_.find(name);
        if (it == functions_.end()) {
            return nullptr;
        }
        return new standin::function_impl(it->second.first, it->second.second);
    }

    std::map<std::string, std::pair<const sim::kernel_entry *, scanned_kernel>> functions_;
};

// The article is part of the text so that the message in make_bindings reads "parameter 2 is a
// threadgroup parameter of the wrong kind in C++".
const char * space_name(scanned_param::space_t s) {
    switch (s) {
        case scanned_param::device: return "a device";
        case scanned_param::constant: return "a constant";
        case scanned_param::threadgroup: return "a threadgroup";
        case scanned_param::index: return "an index";
    }
    return "a";
}

// Matches the source's parameters with the C++ build's; false with the reason.
bool make_bindings(const scanned_kernel & scan, const sim::kernel_entry & entry, standin::pipeline_impl & p,
                   std::string & why) {
    // The loop below indexes both parameter lists with the same i, so their lengths must agree
    // first.
    if (scan.params.size() != entry.n_params) {
        why = "the source declares " + std::to_string(scan.params.size()) + " parameters, the build " +
              std::to_string(entry.n_params);
        return false;
    }
    // Buffers and threadgroup memory are numbered separately, each in declaration order, and index
    // parameters take no slot. Parameters in the order device, threadgroup, constant, index get
    // buffer 0, threadgroup 0, buffer 1 and none.
    uint32_t next_buffer = 0;
    uint32_t next_tg = 0;
    for (uint32_t i = 0; i < entry.n_params; i++) {
        const scanned_param & sp = scan.params[i];
        const sim::param_type & pt = entry.params[i];
        standin::binding b{};
        b.align = pt.align;
        b.size = pt.size;
        b.attr = sim::index_attr::count;
        const bool memory = sp.space != scanned_param::index;
        // Device and constant parameters may be pointers or references in C++, threadgroup ones
        // must be pointers, and index ones must be passed by value.
        const bool ok = memory ? (pt.kind == sim::param_type::pointer ||
                                  (pt.kind == sim::param_type::reference && sp.space != scanned_param::threadgroup))
                               : pt.kind == sim::param_type::value;
        if (!ok) {
            why = "parameter " + std::to_string(i) + " is " + space_name(sp.space) + " parameter of the wrong kind in C++";
            return false;
        }
        if (sp.space == scanned_param::index) {
            b.kind = standin::binding::index;
            b.attr = sp.attr;
        } else if (sp.space == scanned_param::threadgroup) {
            b.kind = standin::binding::threadgroup_slot;
            b.slot = next_tg++;
        } else {
            b.kind = standin::binding::buffer_slot;
            b.slot = next_buffer++;
            b.reference = pt.kind == sim::param_type::reference;
        }
        // Tested after the increment, so using exactly the maximum number of slots still passes.
        if (next_buffer > max_buffer_slots || next_tg > max_threadgroup_slots) {
            why = "more arguments than argument slots";
            return false;
        }
        // The three lists run in parallel, one element per parameter. Those without a threadgroup
        // slot get the marker no_threadgroup_slot, and those that are not an index keep the
        // attribute count.
        p.bindings_.push_back(b);
        p.attrs_.push_back(b.attr);
        p.tg_slot_.push_back(b.kind == standin::binding::threadgroup_slot ? b.slot : sim::no_threadgroup_slot);
    }
    p.n_threadgroup_slots_ = next_tg;
    return true;
}

class device_impl : public device {
public:
    explicit device_impl(const standin_config & config) : config_(config) {
        if (config.apple_family > 0) {
            name_ = "tezo stand-in GPU (Apple" + std::to_string(config.apple_family) + (config.metal3 ? ", Metal 3)" : ")");
        } else {
            name_ = config.metal3 ? "tezo stand-in GPU (Metal 3)" : "tezo stand-in GPU";
        }
    }

    const char * name() const override { return name_.c_str(); }

    bool supports_family(int family) const override {
        if (family >= family_apple(1) && family <= family_apple(9)) {
            // Families are cumulative: a device of Apple family 7 says yes to 1 through 7 and no
            // to 8 and 9. With apple_family 0 the difference is at least 1, so every Apple family
            // is denied.
            return family - family_apple(0) <= config_.apple_family;
        }
        if (family >= family_common(1) && family <= family_common(3)) {
            return true;
        }
        if (family == family_metal3) {
            return config_.metal3;
        }
        return false;
    }

    bool has_unified_memory() const override { return true; }
    uint64_t recommended_max_working_set_size() const override { return config_.recommended_max_working_set_size; }
    uint64_t max_buffer_length() const override { return config_.max_buffer_length; }
    uint64_t max_threadgroup_memory_length() const override { return config_.max_threadgroup_memory_length; }
    uint64_t current_allocated_size() const override { return allocated_bytes.load(std::memory_order_relaxed); }

    command_queue * new_command_queue() override { return standin::new_queue(); }

    buffer * new_buffer_no_copy(void * ptr, uint64_t length) override {
        const uint64_t page = page_size();
        // Both the address and the length must be whole pages: with pages of 4096 bytes a length
        // of 6000 is refused and 8192 is accepted, up to the configured maximum.
        if (ptr == nullptr || length == 0 || (uintptr_t) ptr % page != 0 || length % page != 0 ||
            length > config_.max_buffer_length) {
            return nullptr;
        }
        return new standin::buffer_impl(ptr, length);
    }

    // Nothing is compiled here: the text selects a registered C++ build, and scanning it supplies
    // the parameter declarations that the pipeline later matches with that build. An error object
    // is made only if the caller passed err.
    library * new_library_with_source(const char * source, size_t len, const compile_options &, error ** err) override {
        auto refuse = [err](const std::string & why) -> library * {
            if (err != nullptr) {
                *err = new error(why);
            }
            return nullptr;
        };
        if (config_.fail_library) {
            return refuse("the source compiler is switched off");
        }
        compiled_source built;
        if (!find_source(source, len, &built)) {
            return refuse("no build of this kernel source is part of the program");
        }
        std::vector<scanned_kernel> kernels;
        std::string why;
        if (!scan_kernel_source(source, len, kernels, why)) {
            return refuse(why);
        }
        auto * lib = new library_impl;
        // Keeps the kernels that both the scanned source and the build know by name. One found on
        // a single side raises no error here; new_function returns null for it.
        for (scanned_kernel & k : kernels) {
            for (size_t i = 0; i < built.n_entries; i++) {
                if (k.name == built.entries[i].name) {
                    lib->functions_.emplace(k.name, std::make_pair(&built.entries[i], k));
                    break;
                }
            }
        }
        return lib;
    }

    compute_pipeline_state * new_compute_pipeline_state(function * fn, error ** err) override {
        auto refuse = [err](const std::string & why) -> compute_pipeline_state * {
            if (err != nullptr) {
                *err = new error(why);
            }
            return nullptr;
        };
        if (fn == nullptr) {
            return refuse("no function");
        }
        auto * f = static_cast<standin::function_impl *>(fn);
        const std::string name = f->name();
        if (std::find(config_.fail_pipelines.begin(), config_.fail_pipelines.end(), name) != config_.fail_pipelines.end()) {
            return refuse(name + ": pipeline creation is switched off");
        }
        auto * p = new standin::pipeline_impl;
        p->name_ = name;
        p->entry_ = f->entry_;
        p->fibers_ = f->scan_.fibers;
        p->max_threads_ = config_.max_threads_per_threadgroup;
        p->max_threadgroup_memory_ = config_.max_threadgroup_memory_length;
        std::string why;
        if (!make_bindings(f->scan_, *f->entry_, *p, why)) {
            // make_bindings may have filled the pipeline partly before it failed, so it is dropped
            // here rather than leaked or returned.
            p->release();
            return refuse(name + ": " + why);
        }
        return p;
    }

private:
    standin_config config_;
    std::string name_;
};

} // namespace

// Each call builds a new device with its own copy of the configuration, so a call after
// standin_set_config sees the change.
device * create_system_default_device() {
    standin_config config;
    if (!standin_current_config(&config)) {
        return nullptr;
    }
    return new device_impl(config);
}

// Holds one device at most and is empty when the configuration gives none.
std::vector<device *> copy_all_devices() {
    std::vector<device *> all;
    if (device * d = create_system_default_device()) {
        all.push_back(d);
    }
    return all;
}

// ---- dispatch queues ------------------------------------------------------------------------

namespace {

class dispatch_queue_impl : public dispatch_queue {
public:
    explicit dispatch_queue_impl(unsigned n_workers) : pool_(n_workers) {}

    void apply(size_t n, const std::function<void(size_t)> & fn) override {
        // A chunk size of 1 hands out items singly, so a slow item does not hold back others.
        // Capturing fn by reference is fine because run returns only when every item is done. fn
        // must not call apply on the same queue.
        pool_.run(n, 1, [&fn](size_t begin, size_t end) {
            for (size_t i = begin; i < end; i++) {
                fn(i);
            }
        });
    }

private:
    task_pool pool_;
};

} // namespace

dispatch_queue * dispatch_queue_create_concurrent(const char * label) {
    (void) label;
    // hardware_concurrency may return 0, hence the lower bound of 1. One thread is taken off
    // because the caller of apply works too: 16 hardware threads give 7 workers, and 1 gives none,
    // leaving everything to the caller.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    return new dispatch_queue_impl(std::min(hw, 8u) - 1);
}

// ---- capture --------------------------------------------------------------------------------

capture_manager & capture_manager::shared() {
    static capture_manager manager;
    return manager;
}

bool capture_manager::start_capture(object * capture_object, error ** err) {
    (void) capture_object;
    bool expected = false;
    // Test and set are one atomic step, so of two threads starting at once exactly one succeeds
    // and the other gets the error.
    if (!capturing_.compare_exchange_strong(expected, true)) {
        if (err != nullptr) {
            *err = new error("a capture is already running");
        }
        return false;
    }
    return true;
}

// Clears the flag whoever set it; without a running capture this changes nothing.
void capture_manager::stop_capture() { capturing_.store(false); }

bool capture_manager::is_capturing() const { return capturing_.load(); }

} // namespace tezo::mtl
