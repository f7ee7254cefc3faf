// Opening a model: the main file, its overrides and, for a split model, every split file, read
// into one weight index.
#include "load/model_loader.h"

#include "arch/arch.h"
#include "log.h"
#include "string_format.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

const char * const FN = "vemba_model_loader";

// The level of "VEMBA_TRACE"; anything that is not a number reads as 0.
int trace_level() {
    const char * env = getenv("VEMBA_TRACE");
    if (env == nullptr) {
        return 0;
    }
    const long level = strtol(env, nullptr, 10);
    return level > INT_MAX ? INT_MAX : level < 0 ? 0 : (int) level;
}

// Reads a file's metadata and tensor headers; null when the reader refused it (it said why).
zekt_context * read_headers(const char * path, tezo_context ** ctx) {
    *ctx = nullptr;
    zekt_init_params params = { true, ctx };
    return zekt_init_from_file(path, params);
}

struct zekt_deleter {
    void operator()(zekt_context * ctx) const { zekt_free(ctx); }
};

} // namespace

vemba_model_loader::vemba_model_loader(const std::string & path, bool use_mmap, bool check_tensors,
                                       const vemba_model_kv_override * overrides) {
    // Members that are not self-releasing are freed here when a step throws, since the
    // destructor of a half-built object does not run.
    try {
        trace = trace_level();

        if (overrides != nullptr) {
            for (const vemba_model_kv_override * p = overrides; p->key[0] != '\0'; p++) {
                overrides_by_key.emplace(std::string(p->key, strnlen(p->key, sizeof(p->key))), *p);
            }
        }

        tezo_context * ctx = nullptr;
        metadata = read_headers(path.c_str(), &ctx);
        if (metadata == nullptr) {
            throw std::runtime_error(format("%s: failed to load model from %s\n", FN, path.c_str()));
        }
        tensor_contexts.push_back(ctx);

        get_key(llm_kv_pattern(LLM_KV_GENERAL_ARCHITECTURE), architecture_name, false);
        architecture = llm_arch_from_name(architecture_name);

        files.emplace_back(std::make_unique<vemba_file>(path.c_str(), "rb"));
        index_file(0, metadata, ctx);

        uint16_t n_split = 0;
        get_key(llm_kv_pattern(LLM_KV_SPLIT_COUNT), n_split, false);
        if (n_split > 1) {
            open_splits(path, n_split);
        }

        kv_count     = zekt_get_n_kv(metadata);
        tensor_count = (int32_t) weight_index.size();
        file_version = zekt_get_version(metadata);

        finish_index(path);
        guess_file_type();
    } catch (...) {
        release();
        throw;
    }
    mmap_enabled = use_mmap;
    check_data   = check_tensors;
}

vemba_model_loader::~vemba_model_loader() {
    release();
}

void vemba_model_loader::release() {
    zekt_free(metadata);
    metadata = nullptr;
    for (tezo_context * ctx : tensor_contexts) {
        tezo_free(ctx);
    }
    tensor_contexts.clear();
}

void vemba_model_loader::open_splits(const std::string & path, uint16_t n_split) {
    uint16_t split_no = 0;
    get_key(llm_kv_pattern(LLM_KV_SPLIT_NO), split_no, true);
    if (split_no != 0) {
        throw std::runtime_error(format("illegal split file: %d, model must be loaded with the first split", split_no));
    }

    char prefix[1024];
    if (vemba_split_prefix(prefix, sizeof(prefix), path.c_str(), 0, n_split) == 0) {
        throw std::runtime_error(format("invalid split file: %s", path.c_str()));
    }

    if (trace > 0) {
        VEMBA_LOG_INFO("%s: loading additional %d ZEKTs\n", FN, n_split - 1);
    }

    char split_path[1024];
    for (uint16_t idx = 1; idx < n_split; idx++) {
        vemba_split_path(split_path, sizeof(split_path), prefix, idx, n_split);
        tezo_context * ctx = nullptr;
        std::unique_ptr<zekt_context, zekt_deleter> zekt(read_headers(split_path, &ctx));
        if (zekt == nullptr) {
            throw std::runtime_error(format("%s: failed to load ZEKT split from %s\n", FN, split_path));
        }
        tensor_contexts.push_back(ctx);
        files.emplace_back(std::make_unique<vemba_file>(split_path, "rb"));
        // Only the main file's metadata counts; a split gives its weights and their offsets.
        index_file(idx, zekt.get(), ctx);
    }

    int32_t expected = 0;
    get_key(llm_kv_pattern(LLM_KV_SPLIT_TENSORS_COUNT), expected, true);
    if (expected != (int32_t) weight_index.size()) {
        throw std::runtime_error(format("corrupted model: %d tensors expected but %d found", expected,
                                        (int) weight_index.size()));
    }

    VEMBA_LOG_INFO("%s: additional %d ZEKTs metadata loaded.\n", FN, n_split - 1);
}
