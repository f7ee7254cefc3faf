// The server program on models whose hyper-parameters no graph can compute with: it reports the
// load error and exits with status 1 before serving, never by stopping.
#include "common/child_process.h"
#include "support/damaged_models.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool has(const std::string & text, const std::string & needle) { return text.find(needle) != std::string::npos; }

TEST(ServerDamagedModel, EachEndsTheServerWithTheLoadError) {
    vk_test::temp_dir dir;
    for (const vk_test::damaged_model & c : vk_test::damaged_models()) {
        SCOPED_TRACE(c.what);
        const std::string path = c.model.write(dir, "damaged.zekt");
        // Bounded: a server that loaded the model would serve until stopped.
        const vk_test::child_result r = vk_test::run_child(
            "/usr/bin/timeout", { "60", VK_SERVER_PROGRAM, "-m", path, "--host", "127.0.0.1", "--port", "0",
                                  "-t", "1", "-c", "64" });
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(has(r.err, c.message + "\n")) << r.err;
        EXPECT_TRUE(has(r.out, "\"msg\":\"unable to load model\"")) << r.out;
    }
}

} // namespace
