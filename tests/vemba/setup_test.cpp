/*
 * Checks the library's process-wide setup: starting and freeing the back end, the queries that
 * describe the machine, and the hook table through which a GPU back end is plugged in. A fake back
 * end stores the arguments it is called with in static fields, and the seam test calls the public
 * functions and reads those fields back. The installed hooks and the log target are global state
 * shared by the tests, so the installing test removes its hooks at the end, and the test that
 * expects no GPU depends on that.
 */
#include "gpu_seam.h"
#include "quants/iquant/iq_search.h"
#include "support/device_buffer.h"
#include "tezo-backend.h"
#include "vemba.h"
#include "vemba/log_capture.h"

#include <gtest/gtest.h>

namespace {

// A GPU-like backend for the placement paths: a buffer type of non-host memory named "GPU"
// whose buffers wrap the host memory they are given.
vk_test::device_options gpu_options() {
    vk_test::device_options options;
    options.name = "GPU";
    return options;
}

// The hooks are plain function pointers with no object argument, so the functions and what they
// record have to be static.
struct fake_gpu {
    static inline vk_test::device_buffer_type type{ gpu_options() };
    static inline void * last_data = nullptr;
    static inline size_t last_size = 0;
    static inline size_t last_max = 0;
    static inline tezo_log_callback log_callback = nullptr;
    static inline void * log_user_data = nullptr;

    static tezo_backend_buffer_type * buffer_type() {
        return type.get();
    }
    static tezo_backend_buffer * buffer_from_ptr(void * data, size_t size, size_t max_tensor_size) {
        last_data = data;
        last_size = size;
        last_max  = max_tensor_size;
        // The buffer is a view of the caller's memory, so its base must equal data. The largest
        // tensor size is only recorded.
        return type.wrap(data, size);
    }
    static void log_set(tezo_log_callback callback, void * user_data) {
        log_callback  = callback;
        log_user_data = user_data;
    }
};

constexpr vemba_gpu_hooks FAKE_GPU = { fake_gpu::buffer_type, fake_gpu::buffer_from_ptr, fake_gpu::log_set };

} // namespace

// The back end's release frees the tensor library's quantization tables.
TEST(Setup, BackendFreeReleasesTheQuantizationTables) {
    vemba_backend_init();
    tezo_quantize_init(TEZO_TYPE_IQ3_XXS);
    // Without this check the null checks after the release would also pass if the tables had never
    // been built.
    ASSERT_NE(iq3_data[0].grid, nullptr);
    vemba_backend_free();
    EXPECT_EQ(iq3_data[0].grid, nullptr);
    EXPECT_EQ(iq3_data[0].map, nullptr);
    EXPECT_EQ(iq3_data[0].neighbours, nullptr);
}

TEST(Setup, Queries) {
    vemba_backend_init();
    vemba_numa_init(0);
    vemba_backend_free();
    // The queries run after the back end is freed, so they must answer without it.
    EXPECT_EQ(vemba_max_devices(), 1u);
    EXPECT_TRUE(vemba_supports_mmap());
    EXPECT_TRUE(vemba_supports_mlock());
    const int64_t t0 = vemba_time_us();
    // Two readings can fall in the same microsecond, so equality is allowed.
    EXPECT_GE(vemba_time_us(), t0);
    EXPECT_GT(t0, 0);
}

TEST(GpuSeam, NoGpuHere) {
    EXPECT_FALSE(vemba_supports_gpu_offload());
    EXPECT_EQ(vemba_gpu_buffer_type(), nullptr);
    char host[64];
    EXPECT_EQ(vemba_gpu_buffer_from_ptr(host, sizeof(host), 16), nullptr);
    vemba_gpu_log_set(vemba_log_callback_default, nullptr);  // nothing to forward to
}

TEST(GpuSeam, AnInstalledBackendAnswersAndHearsTheLogTarget) {
    int user = 0;
    // The target is set before the install, which must then hand the new back end a target chosen
    // earlier. The null callback selects the default one and keeps the user pointer.
    vemba_log_set(nullptr, &user);
    vemba_gpu_install(&FAKE_GPU);
    // It starts with the model library's current target.
    EXPECT_EQ(fake_gpu::log_callback, vemba_log_callback_default);
    EXPECT_EQ(fake_gpu::log_user_data, &user);

    EXPECT_TRUE(vemba_supports_gpu_offload());
    EXPECT_EQ(vemba_max_devices(), 1u);
    EXPECT_EQ(vemba_gpu_buffer_type(), fake_gpu::buffer_type());
    EXPECT_STREQ(tezo_backend_buft_name(vemba_gpu_buffer_type()), "GPU");
    EXPECT_FALSE(tezo_backend_buft_is_host(vemba_gpu_buffer_type()));
    char host[64];
    tezo_backend_buffer * buffer = vemba_gpu_buffer_from_ptr(host, sizeof(host), 16);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(tezo_backend_buffer_get_base(buffer), host);
    EXPECT_EQ(tezo_backend_buffer_get_size(buffer), sizeof(host));
    EXPECT_EQ(tezo_backend_buffer_get_type(buffer), fake_gpu::buffer_type());
    EXPECT_EQ(fake_gpu::last_data, host);
    EXPECT_EQ(fake_gpu::last_size, sizeof(host));
    EXPECT_EQ(fake_gpu::last_max, 16u);
    tezo_backend_buffer_free(buffer);  // the model's release path; the host memory stays ours

    {
        // The inner scope ends the capture before the next checks. Its own address is the user
        // pointer while it lives; afterwards that pointer is null, not &user.
        vk_test::log_capture log;  // installs its own callback, then restores the default
        EXPECT_NE(fake_gpu::log_callback, vemba_log_callback_default);
        EXPECT_EQ(fake_gpu::log_user_data, &log);
    }
    EXPECT_EQ(fake_gpu::log_callback, vemba_log_callback_default);
    EXPECT_EQ(fake_gpu::log_user_data, nullptr);

    // Installing null takes the hooks out again, and the seam answers as it does with no GPU.
    vemba_gpu_install(nullptr);
    EXPECT_FALSE(vemba_supports_gpu_offload());
    EXPECT_EQ(vemba_gpu_buffer_type(), nullptr);
}
